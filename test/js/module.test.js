'use strict';

// Registration: the exports, the enumeration objects, failures while registering, and loading in
// worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');

const { EXPORT_NAMES, production, testing, testBuildPath, Status } = require('./support/addon');
const { MESSAGES } = require('./support/messages');

const ENUMS = {
  PaLevel: { Min: 0, Low: 1, High: 2, Max: 3 },
  DataRate: { Mbps1: 0, Mbps2: 1, Kbps250: 2 },
  CrcLength: { Disabled: 0, Bit8: 1, Bit16: 2 },
  FifoState: { Full: 0, Empty: 1, Occupied: 2 },
};

// Runs `source` in a new worker thread with `require` and the test build's path at hand, and
// gives the value it posts back.
function inWorker(source, { workerData } = {}) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const testBuildPath = ${JSON.stringify(testBuildPath)};
       Promise.resolve((async () => { ${source} })()).then(
         (value) => parentPort.postMessage({ value }),
         (error) => parentPort.postMessage({ error: { message: error.message, code: error.code } }));`,
      { eval: true, workerData },
    );
    worker.once('message', (message) => {
      if (message.error) reject(Object.assign(new Error(message.error.message), message.error));
      else resolve(message.value);
    });
    worker.once('error', reject);
  });
}

test('exports are the registered items, then the classes, as ordinary data properties', () => {
  const keys = Object.keys(production);
  assert.deepEqual(keys, EXPORT_NAMES);
  assert.deepEqual(Object.getOwnPropertyNames(production), keys);
  for (const key of keys) {
    const descriptor = Object.getOwnPropertyDescriptor(production, key);
    assert.equal(descriptor.writable && descriptor.enumerable && descriptor.configurable, true);
  }
  // The test build has the same exports first, then its own.
  assert.deepEqual(Object.keys(testing).slice(0, keys.length), keys);
});

test('enumeration objects map member names to numbers in declaration order', () => {
  for (const [name, members] of Object.entries(ENUMS)) {
    const object = production[name];
    assert.equal(Object.getPrototypeOf(object), Object.prototype);
    assert.deepEqual(Object.entries(object), Object.entries(members), name);
    assert.equal(object[1], undefined, 'no reverse mapping');
    assert.equal(Object.isFrozen(object) || Object.isSealed(object), false);
  }
});

test('enumeration conversions take member numbers only', () => {
  const { probe } = testing;
  for (const [reader, input, expected] of [
    ['paLevel', 3, 3],
    ['paLevel', 2.9, 2],
    ['paLevel', NaN, 0],
    ['paLevel', 2 ** 32 + 1, 1],
    ['dataRate', 2, 2],
    ['crcLength', 2, 2],
  ]) {
    assert.equal(probe[reader](input), expected, `${reader}(${input})`);
  }
  for (const [reader, input, name] of [
    ['paLevel', 4, 'PaLevel'],
    ['paLevel', -1, 'PaLevel'],
    ['dataRate', 3, 'DataRate'],
    ['crcLength', 3, 'CrcLength'],
    ['crcLength', 2 ** 31, 'CrcLength'],
  ]) {
    const read = input === 2 ** 31 ? -(2 ** 31) : input;
    assert.throws(() => probe[reader](input), {
      code: 'InvalidArg',
      message: `value \`${read}\` does not match any variant of enum \`${name}\``,
    });
  }
  assert.throws(() => probe.paLevel('Max'), {
    code: 'NumberExpected',
    message: MESSAGES.notEnum(
      'PaLevel',
      'NumberExpected',
      MESSAGES.notConverted('String', 'a signed 32-bit integer'),
    ),
  });
  // Changing the JavaScript object does not change what converts.
  const saved = testing.PaLevel.Max;
  testing.PaLevel.Max = 7;
  try {
    assert.throws(() => probe.paLevel(7), { code: 'InvalidArg' });
  } finally {
    testing.PaLevel.Max = saved;
  }
});

test('a worker gets objects of its own, and several may load at the same moment', async () => {
  production.PaLevel.Extra = 9;
  try {
    const results = await Promise.all(
      Array.from({ length: 8 }, () =>
        inWorker(`const m = require(testBuildPath);
                  return { keys: Object.keys(m.PaLevel), extra: m.PaLevel.Extra };`),
      ),
    );
    for (const result of results) {
      assert.deepEqual(result, { keys: ['Min', 'Low', 'High', 'Max'], extra: undefined });
    }
  } finally {
    delete production.PaLevel.Extra;
  }
});

test('workers terminated in the middle of work leave the process healthy', async () => {
  const workers = Array.from(
    { length: 8 },
    () =>
      new Worker(
        `const m = require(${JSON.stringify(testBuildPath)});
         require('node:worker_threads').parentPort.postMessage('loaded');
         for (;;) { m.probe.bytes(Buffer.from([1, 2, 3])); m.probe.string('x'); }`,
        { eval: true },
      ),
  );
  await Promise.all(workers.map((worker) => new Promise((resolve) => worker.once('message', resolve))));
  await Promise.all(workers.map((worker) => worker.terminate()));
  assert.equal(testing.probe.u8(5), 5);
});

// Loads the test build afresh in a worker while the nth call of `name` fails (the fault is armed
// from this thread, which stays idle meanwhile), and gives what the load threw and what it set.
async function registerWithFault(name, nth, status) {
  testing.faults.arm(name, nth, status, false);
  try {
    return await inWorker(
      `const module = { exports: {} };
       let error;
       try { process.dlopen(module, testBuildPath); } catch (e) { error = { message: e.message, code: e.code }; }
       return { error, keys: Object.keys(module.exports) };`,
    );
  } finally {
    testing.faults.disarm();
  }
}

test('a failing export is thrown, left out, and registration goes on', async () => {
  // The first napi_create_object of a registration builds PaLevel.
  const loaded = await registerWithFault('napi_create_object', 1, Status.GenericFailure);
  assert.deepEqual(loaded.error, { message: 'Failed to create napi object', code: 'GenericFailure' });
  assert.ok(!loaded.keys.includes('PaLevel'));
  assert.ok(loaded.keys.includes('DataRate') && loaded.keys.includes('FifoState'));

  // Setting a built export fails: that export is missing, with the registry's message.
  const unset = await registerWithFault('napi_set_named_property', 4, Status.InvalidArg);
  assert.deepEqual(unset.error, { message: 'Failed to defined enum `PaLevel`', code: 'InvalidArg' });
});

test('the first failure of a registration is the one reported', async () => {
  // Every napi_create_object fails from the first on: the first enumeration's error stays pending.
  const loaded = await registerWithFault('napi_create_object', 1, Status.PendingException);
  assert.deepEqual(loaded.error.message, 'injected pending exception');
});
