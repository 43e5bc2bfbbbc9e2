'use strict';

// Rounds of 64 workers that load the module at the same moment, use every class, bleConfig and
// the payload getters, and end, a share of them terminated in the middle of their work, while
// this thread keeps working. ZELK_STRESS_SCALE sizes it: at 1, 10 rounds of 64 workers with
// 5000 iterations each; smaller scales keep at least 8 workers and 2 rounds.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');

const { testing, testBuildPath } = require('./support/addon');
const { scaled } = require('../stress/scale');

const WORKERS = Math.min(64, Math.max(8, scaled(64)));
const ROUNDS = Math.max(2, scaled(10));
const ITERATIONS = scaled(5_000);

// Runs in each worker: loads the test build, then `iterations` times makes one of everything and
// checks what it reads. A worker told to spin keeps going until it is terminated.
const WORKER_SOURCE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.path);
  const url = Buffer.alloc(18);
  const made = new m.UrlService();
  made.data = 'https://www.example.org/';
  made.buffer.copy(url);
  const check = (ok, what) => { if (!ok) throw new Error('worker saw a wrong ' + what); };
  parentPort.postMessage('loaded');
  for (let i = 0; workerData.spin || i < workerData.iterations; i++) {
    const config = new m.RadioConfig();
    config.channel = i & 0xff;
    check(config.channel === Math.min(i & 0xff, 125), 'channel');
    config.setRxAddress(2, Buffer.from([i & 0xff]));
    check(config.getRxAddress(2)[0] === (i & 0xff), 'address');
    const preset = m.bleConfig();
    check(preset.channel === 2 && preset.addressLength === 4, 'preset');
    const battery = new m.BatteryService();
    battery.data = i & 0xff;
    check(battery.buffer[4] === (i & 0xff), 'battery');
    const temperature = new m.TemperatureService();
    temperature.data = 25.5;
    check(temperature.data === 25.5, 'temperature');
    const service = new m.UrlService();
    service.data = 'http://example.com';
    check(service.data === 'http://example.com', 'url');
    const payload = m.makeBlePayload({
      macAddress: Buffer.from([1, 2, 3, 4, 5, 6]),
      shortName: 'w' + workerData.index,
      txPower: -20,
      batteryCharge: battery.buffer,
      temperature: temperature.buffer,
      url,
    });
    check(payload.url.data === 'https://www.example.org/', 'payload url');
    check(payload.batteryCharge.data === (i & 0xff), 'payload battery');
    check(payload.temperature.data === 25.5, 'payload temperature');
    check(payload.shortName === 'w' + workerData.index && payload.txPower === -20, 'payload');
    check(payload.macAddress.length === 6, 'payload address');
    try { config.channel = 'x'; check(false, 'conversion'); } catch (e) { check(e.code === 'NumberExpected', 'error'); }
  }
  parentPort.postMessage('done');
`;

// One unit of the main thread's own work, checked the same way.
function mainThreadWork() {
  const config = testing.bleConfig();
  config.channel = 200;
  assert.equal(config.channel, 125);
  const service = new testing.UrlService();
  service.data = 'https://example.net/a.info/b';
  assert.equal(service.data, 'https://example.net/a.info/b');
  assert.equal(testing.makeBlePayload({ txPower: 7 }).txPower, 7);
}

function startWorker(index, spin) {
  const worker = new Worker(WORKER_SOURCE, {
    eval: true,
    workerData: { path: testBuildPath, iterations: ITERATIONS, spin, index },
  });
  const loaded = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const ended = new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', resolve);
  });
  return { worker, loaded, ended };
}

test(`${ROUNDS} rounds of ${WORKERS} workers, a quarter terminated mid-work`, async () => {
  let mainUnits = 0;
  let keepWorking = true;
  // The main thread works between every turn of its event loop for as long as the rounds run.
  const mainLoop = (async () => {
    while (keepWorking) {
      mainThreadWork();
      mainUnits += 1;
      await new Promise((resolve) => setImmediate(resolve));
    }
  })();

  let terminated = 0;
  let completed = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const workers = Array.from({ length: WORKERS }, (_, index) =>
      startWorker(index, index % 4 === round % 4),
    );
    await Promise.all(workers.map(({ loaded }) => loaded));
    const exits = workers.map(async ({ worker, ended }, index) => {
      if (index % 4 === round % 4) {
        await worker.terminate();
        terminated += 1;
      } else {
        assert.equal(await ended, 0, `round ${round}, worker ${index} exit code`);
        completed += 1;
      }
    });
    await Promise.all(exits);
  }
  keepWorking = false;
  await mainLoop;

  // And afterwards: the main thread's module is whole.
  for (let i = 0; i < 100; i++) mainThreadWork();
  assert.equal(terminated + completed, ROUNDS * WORKERS);
  console.log(
    `workers: ${ROUNDS} rounds x ${WORKERS}, ${completed} completed ${ITERATIONS} iterations, ` +
      `${terminated} terminated mid-work; main thread did ${mainUnits} units meanwhile`,
  );
});
