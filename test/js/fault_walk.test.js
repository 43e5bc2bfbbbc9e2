'use strict';

// Node-API failure injection, walked: every Node-API call that an operation makes is made to fail
// in turn, with each status of STATUSES, and the operation must report it as the frame says, clear
// the construction marker and leave the process running. Operations are rows of OPERATIONS (and
// REGISTRATION for a fresh environment); new classes add their rows there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { root, testing, testBuildPath, Status } = require('./support/addon');

const { faults, probe } = testing;

const STATUSES = ['InvalidArg', 'GenericFailure', 'PendingException'];
const INJECTED_MESSAGE = 'injected pending exception';

// Messages that the frame fixes for a failing call, by "callee caller".
const MESSAGES = {
  'napi_get_cb_info fetch': 'Failed to initialize napi function call.',
  'napi_create_reference read': 'Failed to create reference from Buffer',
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
  if (error === undefined) return { value };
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
  const { result: clean, calls } = traced(operation.run);
  assert.ok(calls.length > 0, `${operation.name} makes Node-API calls`);
  for (const call of calls) {
    const statuses =
      call.callee === 'napi_create_external_buffer' ? [...STATUSES, 'NoExternalBuffersAllowed'] : STATUSES;
    for (const status of statuses) {
      const where = `${operation.name}: ${call.callee} #${call.nth} (${call.site}) failing with ${status}`;
      faults.arm(call.callee, call.nth, Status[status], false);
      let actual;
      try {
        actual = outcome(operation.run);
      } finally {
        faults.disarm();
      }
      assert.equal(faults.fired(), 1, `${where}: the fault fired`);
      faultedSites.add(`${call.site} ${call.callee}`);
      if (status === 'NoExternalBuffersAllowed') {
        // The copying Buffer stands in, with the same bytes.
        assertSame(actual, clean, where);
      } else {
        checkFault({ actual, clean, call, status, operation, where });
      }
      assert.equal(faults.constructing(), false, `${where}: the construction marker is clear`);
    }
  }
  return calls.length;
}

test('every Node-API call of every operation fails cleanly in turn', () => {
  for (const operation of OPERATIONS) walk(operation);
  // The process is still sound afterwards.
  assert.deepEqual([...probe.bytes(Buffer.from([9]))], [9]);
});

// Loads the test build in a fresh environment (a new worker) and gives what the load threw, the
// keys of the exports, and the worker's construction marker. The main thread stays idle meanwhile,
// and the worker has ended (its environment, and the finalisers that release it, gone) before the
// result is given, so that a fault armed from here meets one worker's registration only.
function loadInWorker(onMessage = () => {}) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const module = { exports: {} };
       let error;
       try { process.dlopen(module, ${JSON.stringify(testBuildPath)}); }
       catch (e) { error = { type: e?.constructor?.name, message: e?.message, code: e?.code }; }
       const constructing = module.exports.faults?.constructing();
       parentPort.postMessage({ error, keys: Object.keys(module.exports), constructing });`,
      { eval: true },
    );
    let result;
    worker.once('message', (message) => {
      result = message;
      onMessage();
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
});

// Every `host::napi_...(` in the addon's own sources, comments aside, is one call site.
function countCallSites() {
  const sources = path.join(root, 'bindings', 'node', 'src');
  let count = 0;
  for (const entry of fs.readdirSync(sources, { recursive: true })) {
    if (entry.split(path.sep)[0] === 'testing' || !/\.(cpp|h)$/.test(entry)) continue;
    const text = fs.readFileSync(path.join(sources, entry), 'utf8').replace(/\/\/.*$/gm, '');
    count += (text.match(/host::napi_\w+\s*\(/g) ?? []).length;
  }
  return count;
}

test.after(() => {
  const reached = faults
    .sites()
    .split('\n')
    .filter((site) => site && !site.startsWith('bindings/node/src/testing/'));
  const total = countCallSites();
  console.log(
    `fault injection: reached ${reached.length} of ${total} call sites ` +
      `(${faultedSites.size} made to fail by the walk)`,
  );
});
