'use strict';

// The fault walk of zelk_node/air's own module: every Node-API call that its operations and its
// registration make is made to fail in turn, through the air module's test build. A failure is
// thrown as an Error with a code, and what does not fail gives what it gives without faults.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { root, Status, withFault, airTestPath } = require('./support/addon');
const { createAir } = require('../../lib/air-api');

const testing = require(airTestPath);
const air = createAir(testing);
const { faults } = testing;

const ADDRESS = 'C6:18:AA:C0:FF:EF';
const NAMES = faults.names().split('\n').filter(Boolean);
const frames = air.advertisingFrames({ address: ADDRESS, data: [Buffer.from([0x03, 0x09, 0x7a, 0x6b])] });
const decoded = air.decodeFrame(frames[0].payload, 37);

const operations = {
  advertisingFrames: () => air.advertisingFrames({ address: ADDRESS, data: [Buffer.from([0x03, 0x09, 0x7a, 0x6b])] }),
  decodeFrame: () => air.decodeFrame(frames[0].payload, 37),
  'toPcap of frames': () => air.toPcap(frames),
  'toPcap of a decode': () => air.toPcap([decoded]),
};

test('every Node-API call of every operation may fail: thrown with a code, never a crash', () => {
  for (const [label, operation] of Object.entries(operations)) {
    const clean = operation();
    for (const name of NAMES) {
      for (let nth = 1; ; nth += 1) {
        let outcome;
        const fired = withFault(testing, name, nth, Status.GenericFailure, () => {
          try {
            outcome = { value: operation() };
          } catch (error) {
            outcome = { error };
          }
          return faults.fired() > 0;
        });
        const where = `${label}: ${name} #${nth}`;
        if (!fired) {
          assert.deepEqual(outcome.value, clean, where);
          break;
        }
        assert.ok(outcome.error instanceof Error, `${where} gave a value`);
        assert.equal(typeof outcome.error.code, 'string', where);
      }
    }
    // And the operation works again once the faults are gone.
    assert.deepEqual(operation(), clean, label);
  }
});

// Loads the air test build in a worker with the nth call of `name` failing.
function loadWithFault(name, nth) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    try {
      const loaded = require(workerData.file);
      parentPort.postMessage({ keys: Object.keys(loaded) });
    } catch (error) {
      parentPort.postMessage({ code: error.code, message: error.message });
    }`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { file: airTestPath } });
    worker.once('message', (message) => worker.terminate().then(() => resolve(message)));
    worker.once('error', reject);
  }).finally(() => faults.disarm());
}

test('a failing call in registration makes loading throw with its code and the export named', async () => {
  // Each call of each of them in turn, until loading makes fewer calls than that.
  for (const name of ['napi_create_buffer', 'napi_create_function', 'napi_create_object', 'napi_create_int32', 'napi_set_named_property']) {
    for (let nth = 1; ; nth += 1) {
      faults.arm(name, nth, Status.GenericFailure, false);
      const result = await loadWithFault(name, nth);
      if (result.keys) {
        assert.ok(nth > 1, `${name} is called in registration`);
        break;
      }
      assert.equal(result.code, 'GenericFailure', `${name} #${nth}`);
      assert.match(
        result.message,
        /Failed to (create the decoder's scratch (Buffer|layout)|register function `\w+`|register export `\w+`)/,
        `${name} #${nth}`,
      );
    }
  }
});

// Every `host::napi_...(` under bindings/node/src/air/ is reached by the walks above.
test.after?.(() => {
  const dir = path.join(root, 'bindings', 'node', 'src', 'air');
  const reached = faults.sites().split('\n');
  const sites = [];
  for (const file of fs.readdirSync(dir)) {
    fs.readFileSync(path.join(dir, file), 'utf8')
      .split('\n')
      .forEach((line, index) => {
        for (const [, callee] of line.replace(/\/\/.*$/, '').matchAll(/host::(napi_\w+)\s*\(/g)) {
          sites.push(`bindings/node/src/air/${file}:${index + 1} ${callee}`);
        }
      });
  }
  const unreached = sites.filter((site) => !reached.includes(site));
  console.log(`air fault walk: reached ${sites.length - unreached.length} of ${sites.length} call sites`);
  assert.deepEqual(unreached, [], `air call sites not reached: ${unreached.join(', ')}`);
});
