'use strict';

// Makes and drops instances of every class and byte-string results in bulk, then lets the
// garbage collector and the event loop run until the finalisers are done. Prints the figures
// and, last, one JSON line with them for the test that runs this script.
//   node --expose-gc test/stress/gc_churn.js        ZELK_STRESS_SCALE=1 for a million of each
const { scaled } = require('./scale');
const { testing } = require('../js/support/addon');

if (typeof globalThis.gc !== 'function') throw new Error('run with node --expose-gc');

const COUNT = scaled(1_000_000);
const BATCH = 10_000;
const CLASSES = ['RadioConfig', 'BatteryService', 'TemperatureService', 'UrlService', 'BlePayload'];
const MB = 1024 * 1024;

const turn = () => new Promise((resolve) => setImmediate(resolve));

// Collects until the finaliser counts stop moving; wrap finalisers run after a collection, from
// the event loop.
async function settle() {
  let last = '';
  for (let stable = 0, round = 0; stable < 3 && round < 200; round++) {
    globalThis.gc();
    await turn();
    const now = JSON.stringify(testing.finalised());
    stable = now === last ? stable + 1 : 0;
    last = now;
  }
}

function memory() {
  const { rss, external, arrayBuffers } = process.memoryUsage();
  return { rss, external, arrayBuffers };
}

const made = Object.fromEntries(CLASSES.map((name) => [name, 0]));
const url = (() => {
  const service = new testing.UrlService();
  service.data = 'https://www.example.org/';
  return Buffer.concat([service.buffer], 18);
})();

// One instance of each class, dropped on return.
function instances(i) {
  const config = i % 2 ? new testing.RadioConfig() : testing.bleConfig();
  config.channel = i & 0x7f;
  const battery = new testing.BatteryService();
  battery.data = i & 0xff;
  const temperature = new testing.TemperatureService();
  temperature.data = i / 100;
  const service = new testing.UrlService();
  service.data = 'http://example.com';
  testing.makeBlePayload({ macAddress: Buffer.from([i & 0xff]), url });
  made.RadioConfig += 1;
  made.BatteryService += 1;
  made.TemperatureService += 1;
  made.UrlService += 1;
  made.BlePayload += 1;
}

async function main() {
  // Warm up the code paths and the heap before the baseline.
  for (let i = 0; i < 1000; i++) instances(i);
  await settle();
  for (const name of CLASSES) made[name] = 0;
  const startCounts = testing.finalised();
  const start = memory();

  let peak = start;
  for (let i = 0; i < COUNT; i++) {
    instances(i);
    if (i % BATCH === BATCH - 1) {
      const now = memory();
      if (now.rss > peak.rss) peak = now;
      await turn();
    }
  }
  // Byte-string results: every buffer getter hands out a new external Buffer.
  const config = new testing.RadioConfig();
  const battery = new testing.BatteryService();
  made.RadioConfig += 1;
  made.BatteryService += 1;
  let bytes = 0;
  for (let i = 0; i < COUNT; i++) {
    bytes += (i % 2 ? config.getRxAddress(i & 7) : battery.buffer).length;
    if (i % BATCH === BATCH - 1) await turn();
  }
  const buffersPeak = memory();
  await settle();

  const end = memory();
  const endCounts = testing.finalised();
  const finalised = Object.fromEntries(
    CLASSES.map((name) => [name, endCounts[name] - startCounts[name]]),
  );
  // The two long-lived objects above are still referenced here.
  const alive = { RadioConfig: config ? 1 : 0, BatteryService: battery ? 1 : 0 };
  const figures = { count: COUNT, made, finalised, alive, bytes, start, peak, buffersPeak, end };

  console.log(`gc churn: ${COUNT} of each class and ${COUNT} byte-string results (${bytes} bytes)`);
  for (const name of CLASSES) {
    console.log(`  ${name.padEnd(18)} made ${made[name]}, finalised ${finalised[name]}`);
  }
  for (const [label, sample] of Object.entries({ start, peak, buffersPeak, end })) {
    console.log(
      `  ${label.padEnd(11)} rss ${(sample.rss / MB).toFixed(1)} MB, external ` +
        `${(sample.external / MB).toFixed(2)} MB, arrayBuffers ${(sample.arrayBuffers / MB).toFixed(2)} MB`,
    );
  }
  console.log(JSON.stringify(figures));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
