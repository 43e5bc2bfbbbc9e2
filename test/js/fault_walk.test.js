'use strict';

// Node-API failure injection, walked: every Node-API call that an operation makes is made to fail
// in turn, with each status of STATUSES, and the operation must report it as the frame says, clear
// the construction marker and leave the process running. Operations are rows of OPERATIONS (and
// the registration walk for a fresh environment); the classes' rows are made from CLASSES, and an
// operation on an instance must also leave the instance as the frame says: unchanged where the
// call failed before the record operation, changed where it failed while the result was made.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { root, testing, testBuildPath, Status, withStderrCaptured } = require('./support/addon');
const { MESSAGES: SHARED_MESSAGES } = require('./support/messages');

const { faults, probe, makeBlePayload, RadioConfig, BatteryService, TemperatureService, UrlService,
  BlePayload, bleConfig } = testing;

const STATUSES = ['InvalidArg', 'GenericFailure', 'PendingException'];
const INJECTED_MESSAGE = 'injected pending exception';

// Messages that the frame fixes for a failing call, by "callee caller".
const MESSAGES = {
  'napi_get_cb_info fetch': 'Failed to initialize napi function call.',
  'napi_create_reference read': 'Failed to create reference from Buffer',
  'napi_is_buffer read': 'Failed to get Buffer pointer and length',
  'napi_get_buffer_info read': 'Failed to get Buffer pointer and length',
  'napi_reference_unref ~ByteView': 'Failed to unref Buffer reference in drop',
  'napi_delete_reference ~ByteView': 'Failed to delete Buffer reference in drop',
  'napi_create_buffer make': 'Failed to create napi buffer',
  'napi_create_external_buffer make': 'Failed to create napi buffer',
  'napi_create_buffer_copy make': 'Failed to create napi buffer',
  'napi_get_undefined make': 'Failed to create napi undefined value',
  'napi_get_undefined json_text': 'Get undefined value failed',
  'napi_call_function json_text': 'Call Function failed',
  'napi_get_named_property function_text': 'Get function name failed',
  'napi_create_reference caught_exception': 'Create Error reference failed',
};

// Calls whose failure the frame absorbs by design, and what the caller sees then: 'same' (the
// outcome without the fault) or 'thrown' (some exception).
const ABSORBED = {
  // Throw itself: a pending exception still wins, and the host's napi_throw_error is the fallback.
  'napi_is_exception_pending throw_error': 'same',
  'napi_get_and_clear_last_exception throw_error': 'same',
  'napi_create_string_utf8 throw_error': 'same',
  'napi_create_error throw_error': 'same',
  'napi_throw throw_error': 'thrown',
  'napi_is_error throw_error': 'thrown',
  'napi_get_reference_value take': 'thrown',
  'napi_reference_unref drop': 'same',
  'napi_delete_reference drop': 'same',
  // A failed call of JSON.stringify: the exception that JavaScript raised is what counts.
  'napi_is_exception_pending json_text': 'same',
  // Releasing the reference of a Buffer that was refused.
  'napi_delete_reference buffer_info_error': 'same',
  // Registration: the constructor table is best effort; native creation reports its absence.
  'napi_create_reference define_class': 'same',
  'napi_get_instance_data install_state': 'same',
  'napi_set_instance_data install_state': 'same',
  'napi_get_instance_data create_instance': 'thrown',
  // The refusal of `new BlePayload()` is thrown by the host's own error maker, with a fallback.
  'napi_throw_error no_constructor': 'same',
};

// What the frame writes to standard error when a failing call leaves it no other way to report,
// by "callee caller", given the injected status; every other run writes nothing there.
const STDERR = {
  'napi_is_exception_pending throw_error': () => 'Check exception status failed\n',
  'napi_reference_unref drop': (status) => `unref error reference failed: ${status}\n`,
  'napi_delete_reference drop': (status) => `delete error reference failed: ${status}\n`,
};

// The classes, each with the valid value that every setter is given and the arguments of every
// method. Getters, setters and methods are found on the prototypes, so a member added to a class
// fails the walk until it has its entry here. Every setter value and every method with an effect
// differs from a fresh instance, so that "unchanged" and "in place" can be told apart.
const address = () => Buffer.from([0x11, 0x22, 0x33, 0x44, 0x55]);
const CLASSES = [
  {
    Class: RadioConfig,
    qualified: 'radio::config::RadioConfig',
    setters: {
      ackPayloads: true,
      addressLength: 3,
      askNoAck: true,
      autoAck: 5,
      channel: 100,
      crcLength: 1,
      dataRate: 2,
      dynamicPayloads: true,
      lnaEnable: false,
      paLevel: 1,
      payloadLength: 12,
      rxDr: false,
      txAddress: address(),
      txDf: false,
      txDs: false,
    },
    // Arguments, and whether the method changes what the getters show.
    methods: {
      closeRxPipe: [[1], true],
      getRxAddress: [[1], false],
      isRxPipeEnabled: [[1], false],
      setAutoRetries: [[9, 3], true],
      setRxAddress: [[3, address()], true],
    },
    // The pipes are state that only methods show.
    extraState: (config) =>
      Array.from({ length: 8 }, (_, pipe) => [
        config.isRxPipeEnabled(pipe),
        [...config.getRxAddress(pipe)],
      ]),
  },
  { Class: BatteryService, qualified: 'fake_ble::services::BatteryService', setters: { data: 42 } },
  {
    Class: TemperatureService,
    qualified: 'fake_ble::services::TemperatureService',
    setters: { data: 25.5 },
  },
  {
    Class: UrlService,
    qualified: 'fake_ble::services::UrlService',
    setters: { data: 'https://www.example.com/x', paLevel: -20 },
  },
  { Class: BlePayload, qualified: 'fake_ble::services::BlePayload', constructible: false },
];

const classOf = new Map(CLASSES.map((entry) => [entry.Class, entry]));

function members(Class) {
  const getters = [];
  const setters = [];
  const methods = [];
  for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(Class.prototype))) {
    if (name === 'constructor') continue;
    if (descriptor.get) getters.push(name);
    if (descriptor.set) setters.push(name);
    if (typeof descriptor.value === 'function') methods.push(name);
  }
  return { getters, setters, methods };
}

// A value as the walk compares it: Buffers by their bytes, instances of the module's classes by
// their class and state.
function describeValue(value) {
  if (Buffer.isBuffer(value)) return { bytes: [...value] };
  const entry = value === null || typeof value !== 'object' ? undefined : classOf.get(value.constructor);
  if (entry === undefined) return value;
  return { class: entry.Class.name, state: snapshot(value) };
}

// Every getter of an instance (and what only methods show), read with no fault armed.
function snapshot(instance) {
  const entry = classOf.get(instance.constructor);
  const state = {};
  for (const name of members(entry.Class).getters) state[name] = describeValue(instance[name]);
  if (entry.extraState) state.extra = entry.extraState(instance);
  return state;
}

// Messages that depend on the class: unwrapping its receiver and wrapping in its constructor ...
function classMessages({ Class }) {
  return {
    'napi_unwrap unwrap': SHARED_MESSAGES.unwrap(Class.name),
    'napi_wrap constructor_callback': SHARED_MESSAGES.initializeClass(Class.name),
  };
}

// ... and creating an instance of it natively, where the class is named by its native type.
function creationMessages({ qualified }) {
  return {
    'napi_get_reference_value create_instance': SHARED_MESSAGES.constructorReference(qualified),
    'napi_new_instance create_instance': SHARED_MESSAGES.construct(qualified),
    'napi_wrap create_instance': SHARED_MESSAGES.wrapNative(qualified),
  };
}

const PAYLOAD_FIELDS = {
  macAddress: Buffer.from([1, 2, 3, 4, 5, 6]),
  shortName: 'zelk \u00e9',
  txPower: -25,
  batteryCharge: Buffer.from([0x04, 0x16, 0x0f, 0x18, 0x64]),
  temperature: Buffer.from([0x07, 0x16, 0x09, 0x18, 0xf6, 0x09, 0x00, 0xfe]),
  // https://www.example.org/, and three bytes after the structure.
  url: Buffer.from('0e16aafe10e7016578616d706c6501000000', 'hex'),
};
// The service class that each payload getter hands out an instance of.
const PAYLOAD_SERVICES = {
  batteryCharge: BatteryService,
  temperature: TemperatureService,
  url: UrlService,
};

const descriptor = (Class, name) => Object.getOwnPropertyDescriptor(Class.prototype, name);

// A member called on a receiver that is not its class's: refused at unwrapping, before the
// arguments are looked at, and an instance of another class given as the receiver is left alone.
const FOREIGN_RECEIVERS = [
  {
    name: 'RadioConfig.channel read on a BatteryService',
    Class: RadioConfig,
    setup: () => new BatteryService(),
    run: (other) => descriptor(RadioConfig, 'channel').get.call(other),
    state: snapshot,
  },
  {
    name: 'BatteryService.data set on a plain object',
    Class: BatteryService,
    setup: () => ({}),
    run: (other) => descriptor(BatteryService, 'data').set.call(other, 1),
  },
  {
    name: 'RadioConfig.setRxAddress on its prototype, with bad arguments too',
    Class: RadioConfig,
    setup: () => RadioConfig.prototype,
    run: (other) => RadioConfig.prototype.setRxAddress.call(other, 'x', {}),
  },
  {
    name: 'BlePayload.url read on a UrlService',
    Class: BlePayload,
    setup: () => new UrlService(),
    run: (other) => descriptor(BlePayload, 'url').get.call(other),
    state: snapshot,
  },
];

function classOperations() {
  const rows = [];
  for (const entry of CLASSES) {
    const { Class } = entry;
    const { getters, setters, methods } = members(Class);
    const messages = classMessages(entry);
    const fresh = Class === BlePayload ? () => makeBlePayload(PAYLOAD_FIELDS) : () => new Class();
    const onInstance = (name, run, extra = {}) =>
      rows.push({ name: `${Class.name} ${name}`, setup: fresh, run, state: snapshot, messages, ...extra });
    const argumentList = (args) => args.map((arg) => (Buffer.isBuffer(arg) ? 'Buffer' : arg)).join(', ');

    if (entry.constructible === false) {
      rows.push({ name: `new ${Class.name} (refused)`, run: () => new Class() });
    } else {
      rows.push({ name: `new ${Class.name}`, run: () => new Class(), messages });
    }

    for (const name of getters) {
      if (Class === BlePayload) continue; // below, with each field present and absent
      onInstance(`get ${name}`, (instance) => instance[name]);
    }
    for (const name of setters) {
      assert.ok(name in entry.setters, `${Class.name}.${name} has a value to be set to`);
      const value = entry.setters[name];
      const set = (instance) => {
        instance[name] = value;
      };
      onInstance(`set ${name}`, set, { effect: true });
    }
    for (const name of methods) {
      assert.ok(name in entry.methods, `${Class.name}.${name} has arguments`);
      const [args, effect] = entry.methods[name];
      onInstance(`${name}(${argumentList(args)})`, (instance) => instance[name](...args), { effect });
    }
  }

  // Called without `new` on a receiver that already wraps a record: the wrap is refused, and the
  // receiver keeps its own record.
  rows.push({
    name: 'RadioConfig called on a RadioConfig',
    setup: () => {
      const config = new RadioConfig();
      config.channel = 9;
      return config;
    },
    run: (config) => RadioConfig.call(config),
    state: snapshot,
    messages: classMessages(classOf.get(RadioConfig)),
  });

  rows.push({
    name: 'bleConfig()',
    run: () => bleConfig(),
    messages: creationMessages(classOf.get(RadioConfig)),
  });

  for (const name of members(BlePayload).getters) {
    const Service = PAYLOAD_SERVICES[name];
    const messages = {
      ...classMessages(classOf.get(BlePayload)),
      ...(Service ? creationMessages(classOf.get(Service)) : {}),
    };
    // An absent address is an empty one.
    const absent = { macAddress: Buffer.alloc(0) };
    for (const [which, fields] of [['present', PAYLOAD_FIELDS], ['absent', absent]]) {
      rows.push({
        name: `BlePayload get ${name} (${which})`,
        setup: () => makeBlePayload(fields),
        run: (payload) => payload[name],
        state: snapshot,
        messages,
      });
    }
  }

  for (const { Class, ...row } of FOREIGN_RECEIVERS) {
    rows.push({ ...row, messages: classMessages(classOf.get(Class)) });
  }
  return rows;
}

// When a call of an operation on an instance runs: before the record operation (fetching,
// unwrapping, converting arguments) or after it (converting the result, releasing the views).
const PHASES = {
  fetch: 'before',
  unwrap: 'before',
  read: 'before',
  read_utf8: 'before',
  make: 'after',
  make_null: 'after',
  create_instance: 'after',
  '~ByteView': 'after',
};

const cyclic = {};
cyclic.self = cyclic;

// Each row: `run` makes the calls; `raises` marks operations whose own JavaScript exception (raised
// by code that the operation calls) wins over later failures; `messages` adds messages by
// "callee caller" that only this operation fixes.
const OPERATIONS = [
  { name: 'probe.u8', run: () => probe.u8(7) },
  { name: 'probe.u8 of a string', run: () => probe.u8('x') },
  { name: 'probe.i8', run: () => probe.i8(-3) },
  { name: 'probe.i32', run: () => probe.i32(2 ** 31) },
  { name: 'probe.f32', run: () => probe.f32(1.5) },
  { name: 'probe.bool', run: () => probe.bool('') },
  { name: 'probe.string', run: () => probe.string('h\u00e9llo') },
  { name: 'probe.string of a number', run: () => probe.string(42) },
  { name: 'probe.string of an object', run: () => probe.string({ a: 1 }) },
  { name: 'probe.string of a function', run: () => probe.string(function named() {}) },
  { name: 'probe.string of a cyclic object', run: () => probe.string(cyclic), raises: true },
  { name: 'probe.bytes', run: () => probe.bytes(Buffer.from([1, 2, 3])) },
  { name: 'probe.bytes of an empty Buffer', run: () => probe.bytes(Buffer.alloc(0)) },
  { name: 'probe.bytes of an object', run: () => probe.bytes({}) },
  { name: 'probe.absent', run: () => probe.absent() },
  { name: 'probe.pair', run: () => probe.pair(3, 'ab') },
  { name: 'probe.paLevel', run: () => probe.paLevel(2) },
  { name: 'probe.paLevel out of range', run: () => probe.paLevel(9) },
  ...classOperations(),
];

function outcome(run) {
  try {
    return { value: run() };
  } catch (error) {
    return { error };
  }
}

// "file:line callee caller" lines of a trace, each with its nth among calls of the same callee.
function parseTrace(text) {
  const seen = new Map();
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [site, callee, caller] = line.split(' ');
      const nth = (seen.get(callee) ?? 0) + 1;
      seen.set(callee, nth);
      return { site, callee, nth, key: `${callee} ${caller.replace(/<.*$/, '')}` };
    });
}

function traced(run) {
  faults.trace();
  const result = outcome(run);
  return { result, calls: parseTrace(faults.traced()) };
}

function describeOutcome({ value, error }) {
  if (error === undefined) return { value: describeValue(value) };
  return { error: { type: error?.constructor?.name, message: error?.message, code: error?.code } };
}

function assertSame(actual, expected, where) {
  assert.deepEqual(describeOutcome(actual), describeOutcome(expected), where);
}

function assertThrown(actual, where) {
  assert.ok('error' in actual, `${where}: expected a throw`);
}

function assertInjectedStatus(actual, status, message, where) {
  assertThrown(actual, where);
  const { error } = actual;
  assert.ok(error instanceof Error, where);
  assert.equal(error.constructor, Error, `${where}: a plain Error`);
  assert.equal(error.code, status, where);
  if (message !== undefined) assert.equal(error.message, message, where);
}

function isInjectedException(actual) {
  return actual.error?.message === INJECTED_MESSAGE && actual.error?.code === 'INJECTED';
}

// What the caller must see when `call` failed with `status`, given the outcome `clean` without a
// fault.
function checkFault({ actual, clean, call, status, operation, where }) {
  if (status === 'PendingException') {
    if (operation.raises && !isInjectedException(actual)) return assertSame(actual, clean, where);
    return assert.ok(isInjectedException(actual), `${where}: the pending exception itself, got ${
      actual.error?.message ?? 'no throw'}`);
  }
  const absorbed = ABSORBED[call.key];
  if (absorbed === 'same') return assertSame(actual, clean, where);
  if (absorbed === 'thrown') return assertThrown(actual, where);
  if (operation.raises && actual.error?.code !== status) return assertSame(actual, clean, where);
  const message = operation.messages?.[call.key] ?? MESSAGES[call.key];
  return assertInjectedStatus(actual, status, message, where);
}

const faultedSites = new Set();

function walk(operation) {
  const fresh = operation.state?.(operation.setup());
  // Each run, traced or faulted, has a fresh instance of its own, made before the run.
  const instance = operation.setup?.();
  faults.trace();
  const clean = outcome(() => operation.run(instance));
  const calls = parseTrace(faults.traced());
  assert.ok(calls.length > 0, `${operation.name} makes Node-API calls`);
  // The state that a fault must leave behind: the fresh one where the call failed before the
  // record operation ran, the operation's effect where it failed after.
  let expected;
  if (operation.state) {
    const done = operation.state(instance);
    if (operation.effect) assert.notDeepEqual(done, fresh, `${operation.name} changes the state`);
    // An operation that failed without a fault never ran.
    const ran = !('error' in clean);
    let phase = 'before';
    expected = calls.map((call) => {
      if (!ran) return fresh;
      const caller = call.key.split(' ')[1];
      assert.ok(caller in PHASES, `${operation.name}: the phase of a call from ${caller}`);
      if (PHASES[caller] === 'after') phase = 'after';
      return phase === 'after' ? done : fresh;
    });
  }
  for (const [index, call] of calls.entries()) {
    const statuses =
      call.callee === 'napi_create_external_buffer' ? [...STATUSES, 'NoExternalBuffersAllowed'] : STATUSES;
    for (const status of statuses) {
      const where = `${operation.name}: ${call.callee} #${call.nth} (${call.site}) failing with ${status}`;
      const setUp = operation.setup?.();
      faults.arm(call.callee, call.nth, Status[status], false);
      let captured;
      try {
        captured = withStderrCaptured(testing, () => operation.run(setUp));
      } finally {
        faults.disarm();
      }
      const { stderr, ...actual } = captured;
      assert.equal(faults.fired(), 1, `${where}: the fault fired`);
      assert.equal(stderr, STDERR[call.key]?.(status) ?? '', `${where}: standard error`);
      faultedSites.add(`${call.site} ${call.callee}`);
      if (status === 'NoExternalBuffersAllowed') {
        // The copying Buffer stands in, with the same bytes.
        assertSame(actual, clean, where);
      } else {
        checkFault({ actual, clean, call, status, operation, where });
      }
      assert.equal(faults.constructing(), false, `${where}: the construction marker is clear`);
      if (expected) assert.deepEqual(operation.state(setUp), expected[index], `${where}: the state`);
    }
  }
  return calls.length;
}

// The walks that ran to their end; the coverage test needs both.
const walksDone = new Set();

test('every Node-API call of every operation fails cleanly in turn', () => {
  for (const operation of OPERATIONS) walk(operation);
  walksDone.add('operations');
  // The process is still sound afterwards.
  assert.deepEqual([...probe.bytes(Buffer.from([9]))], [9]);
});

// Loads the test build in a fresh environment (a new worker) and gives what the load threw, the
// keys of the exports, and the worker's construction marker. The main thread stays idle meanwhile,
// and the worker has ended (its environment, and the finalisers that release it, gone) before the
// result is given, so that a fault armed from here meets one worker's registration only. The
// worker waits for a word from here before it ends, so that `onMessage` runs before its teardown.
function loadInWorker(onMessage = () => {}) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const module = { exports: {} };
       let error;
       try { process.dlopen(module, ${JSON.stringify(testBuildPath)}); }
       catch (e) { error = { type: e?.constructor?.name, message: e?.message, code: e?.code }; }
       const constructing = module.exports.faults?.constructing();
       parentPort.postMessage({ error, keys: Object.keys(module.exports), constructing });
       parentPort.once('message', () => {});`,
      { eval: true },
    );
    let result;
    worker.once('message', (message) => {
      result = message;
      onMessage();
      worker.postMessage('end');
    });
    worker.once('error', reject);
    worker.once('exit', () => resolve(result));
  });
}

test('every Node-API call of a registration fails cleanly in turn, and registration goes on', async () => {
  faults.trace();
  // The registration's calls: the trace ends when the worker reports, before its teardown.
  let calls;
  const clean = await loadInWorker(() => {
    calls = parseTrace(faults.traced());
  });
  assert.equal(clean.error, undefined);
  assert.ok(calls.length > 0);

  for (const call of calls) {
    for (const status of STATUSES) {
      const where = `registration: ${call.callee} #${call.nth} (${call.site}) failing with ${status}`;
      faults.arm(call.callee, call.nth, Status[status], false);
      let loaded;
      try {
        loaded = await loadInWorker();
      } finally {
        faults.disarm();
      }
      assert.equal(faults.fired(), 1, `${where}: the fault fired`);
      faultedSites.add(`${call.site} ${call.callee}`);
      if (loaded.constructing !== undefined) assert.equal(loaded.constructing, false, where);

      if (status !== 'PendingException' && ABSORBED[call.key] === 'same') {
        assert.deepEqual(loaded, clean, where);
        continue;
      }
      // The first exception is what the load reports ...
      assert.ok(loaded.error, `${where}: the load throws`);
      if (status === 'PendingException') {
        assert.deepEqual([loaded.error.message, loaded.error.code], [INJECTED_MESSAGE, 'INJECTED'], where);
      } else {
        assert.equal(loaded.error.code, status, where);
        assert.equal(loaded.error.type, 'Error', where);
      }
      // ... and registration went on: at most the one export that failed is missing.
      const missing = clean.keys.filter((key) => !loaded.keys.includes(key));
      assert.ok(missing.length <= 1, `${where}: missing ${missing.join(', ')}`);
      assert.deepEqual(loaded.keys, clean.keys.filter((key) => !missing.includes(key)), where);
    }
  }
  walksDone.add('registration');
});

// Every `host::napi_...(` in the addon's own sources, comments aside, is one call site, named
// "file:line callee" as the test build names the sites it reached, with the code of its line.
// The sources under air/ and transceiver/ belong to the second and third modules, `zelk_node/air`
// and `zelk_node/radio`, whose own test builds walk them (air_faults.test.js, radio_faults.test.js).
function callSites() {
  const sites = [];
  // Walked by hand: readdirSync's `recursive` is newer than the oldest Node.js the tests run on.
  const files = (dir) =>
    fs.readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
      const file = `${dir}/${entry.name}`;
      if (entry.isDirectory()) {
        const own = !['testing', 'air', 'transceiver'].some((dir) => file === `bindings/node/src/${dir}`);
        return own ? files(file) : [];
      }
      return /\.(cpp|h)$/.test(entry.name) ? [file] : [];
    });
  for (const file of files('bindings/node/src')) {
    const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
    for (const [index, line] of lines.entries()) {
      const code = line.replace(/\/\/.*$/, '');
      for (const [, callee] of code.matchAll(/host::(napi_\w+)\s*\(/g)) {
        sites.push({ name: `${file}:${index + 1} ${callee}`, file, code });
      }
    }
  }
  return sites;
}

// The call sites that the walks reach but cannot make fail, because they run only once another
// call has failed (the seam arms one fault at a time) or only at an environment's teardown. Each
// is named by its file and a piece of its line's code, so that it keeps its name when lines move.
const REACHED_ONLY_AFTER_FAILURE = [
  // Throw, with an exception already pending: it is taken and thrown again.
  ['bindings/node/src/error.cpp', 'host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {'],
  ['bindings/node/src/error.cpp', 'if (host::napi_throw(env, exception) == napi_ok) return;'],
  // Throw's last resort, once the error could be neither made nor thrown.
  ['bindings/node/src/error.cpp', 'host::napi_throw_error(env, code.data(), error.message().c_str())'],
  // The copying Buffer, made where the host refuses an external one.
  ['bindings/node/src/convert.cpp', 'host::napi_create_buffer_copy('],
  // Registration sets each failure aside and throws the first again at its end.
  ['bindings/node/src/module.cpp', 'host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;'],
  ['bindings/node/src/module.cpp', 'host::napi_throw(env, first_)'],
  // The refusal of `new BlePayload()`, made by hand when the host's napi_throw_error fails.
  ['bindings/node/src/module.cpp', 'host::napi_create_string_utf8(env, kMessage.data(), kMessage.size()'],
  ['bindings/node/src/module.cpp', 'host::napi_create_error(env, nullptr, message, &error)'],
  ['bindings/node/src/module.cpp', 'host::napi_throw(env, error);'],
  // An environment's constructor table, released at its teardown.
  ['bindings/node/src/module.cpp', 'host::napi_delete_reference(env, constructor.ref)'],
];

// Every call site is made to fail by a walk, but for those of REACHED_ONLY_AFTER_FAILURE, which
// must be reached; an entry there that names no site, or a site that a walk makes fail, is stale.
test('the walks make every call site fail, but for those that run only after a failure', (t) => {
  if (walksDone.size < 2) return t.skip('the walks did not run to their end');
  const reached = new Set(faults.sites().split('\n'));
  const sites = callSites();
  const listed = new Set();
  const stale = [];
  for (const [file, code] of REACHED_ONLY_AFTER_FAILURE) {
    const matches = sites.filter((site) => site.file === file && site.code.includes(code));
    if (matches.length !== 1) {
      stale.push(`${file}: \`${code}\` names ${matches.length} call sites, not one`);
      continue;
    }
    const [{ name }] = matches;
    listed.add(name);
    if (faultedSites.has(name)) stale.push(`${name}: the walk makes it fail, so it needs no entry`);
    else if (!reached.has(name)) stale.push(`${name}: not reached at all`);
  }
  const notFaulted = sites.map(({ name }) => name).filter((name) => !faultedSites.has(name) && !listed.has(name));
  console.log(
    `fault injection: ${faultedSites.size} of ${sites.length} call sites made to fail by the walks, ` +
      `${listed.size} reached only after another failure`,
  );
  // Sites that no walk makes fail want an operation in OPERATIONS; stale entries want removing.
  assert.deepEqual({ notFaulted, stale }, { notFaulted: [], stale: [] });
});
