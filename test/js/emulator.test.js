'use strict';

// The stand-in as the other radio tests use it: run a process under it through
// support/emulator.js, reach the fake nodes by their paths, and read the chip's log back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const emulator = require('./support/emulator');

const skip = process.platform !== 'linux' && 'the chip emulator runs on Linux only';

// Opens each path with node's own fs (open(2) through libuv) and prints what each gave.
const OPEN_EACH = `
const fs = require('node:fs');
const outcome = {};
for (const file of JSON.parse(process.argv[1])) {
  try { fs.openSync(file, 'r+'); outcome[file] = 'ok'; } catch (error) { outcome[file] = error.code; }
}
console.log(JSON.stringify(outcome));
`;

const OPEN_CASES = [
  {
    name: 'the default nodes',
    options: {},
    expected: {
      '/dev/spidev0.0': 'ok', '/dev/spidev0.1': 'ok', '/dev/gpiochip0': 'ok',
      '/dev/gpiochip1': 'ENOENT', '/dev/spidev1.0': 'ENOENT',
    },
  },
  {
    name: 'open faults by path',
    options: { openError: { '/dev/spidev0.0': 'EACCES', '/dev/gpiochip0': 'EBUSY', '/dev/spidev0.1': 'ENOENT' } },
    expected: { '/dev/spidev0.0': 'EACCES', '/dev/spidev0.1': 'ENOENT', '/dev/gpiochip0': 'EBUSY' },
  },
  {
    name: 'nodes of other names',
    options: { spi: '/dev/spidev1.0', gpio: [{ path: '/dev/gpiochip4', label: 'pinctrl-rp1' }] },
    expected: { '/dev/spidev1.0': 'ok', '/dev/gpiochip4': 'ok', '/dev/spidev0.0': 'ENOENT', '/dev/gpiochip0': 'ENOENT' },
  },
];

test('serves the configured nodes to a node process and logs each open', { skip }, async (t) => {
  for (const { name, options, expected } of OPEN_CASES) {
    await t.test(name, async () => {
      const run = await emulator.runUnderEmulator(['--eval', OPEN_EACH, JSON.stringify(Object.keys(expected))], options);
      assert.equal(run.code, 0, run.stderr);
      assert.deepEqual(JSON.parse(run.stdout), expected);
      const opened = run.log.filter((event) => event.event === 'open').map((event) => `${event.path} ${event.error ?? 'ok'}`);
      const emulated = Object.keys(expected).filter((file) => expected[file] !== 'ENOENT' || options.openError?.[file]);
      assert.deepEqual(opened.sort(), emulated.map((file) => `${file} ${expected[file]}`).sort());
      assert.deepEqual(emulator.violations(run.log), []);
      assert.equal(run.log.at(-1).event, 'exit');
      assert.ok(run.log.every((event) => typeof event.t === 'number'));
    });
  }
});

// The probe is an executable built against the build machine's C library: where that is newer than
// this one's (the Debian 11 runs of binaries built on Debian 12), it cannot start.
const probeStarts =
  emulator.probePath === undefined ||
  !/version `GLIBC_[\d.]+' not found/.test(spawnSync(emulator.probePath, [], { encoding: 'utf8' }).stderr ?? '');

test('a packet sent through the real calls is on the air in the log, with the knobs passed through', {
  skip: skip || (!probeStarts && 'the probe was built against a newer C library than this one'),
}, async () => {
  assert.ok(emulator.probePath, 'zelk_emulator_probe is built with the test build');
  const sent = await emulator.runUnderEmulator(['send'], { command: emulator.probePath, trace: true });
  assert.equal(sent.code, 0, sent.stderr);
  assert.match(sent.stdout, /^status 2e$/m);
  const [packet, ...others] = emulator.airEvents(sent.log);
  assert.deepEqual(others, []);
  assert.equal(packet.rfChannel, 80);
  assert.equal(packet.address, 'e7e7e7e7e7');
  assert.deepEqual(packet.payload, Buffer.from([0x42, 1, 2, 3]));
  // One SPI_IOC_MESSAGE for the hop: RF_CH, the STATUS clear, FLUSH_TX and the payload.
  const hop = sent.log.find((event) => event.event === 'spi' && event.frames.includes('a042010203'));
  assert.deepEqual(hop.frames, ['2550', '2770', 'e1', 'a042010203']);
  assert.deepEqual(emulator.violations(sent.log), []);
  // The CPU time spent serving the calls so far, with each CE change, for the radio benchmark.
  const served = sent.log.filter((event) => event.event === 'ce').map((event) => event.servedNs);
  assert.ok(served.length >= 2 && served[0] > 0, JSON.stringify(served));
  assert.ok(served.every((ns, index) => index === 0 || ns >= served[index - 1]), JSON.stringify(served));

  const absent = await emulator.runUnderEmulator(['spi'], { command: emulator.probePath, chip: 'zeros' });
  assert.match(absent.stdout, /^frames 0000 0000 0000$/m);
});

test('spacing statistics of advertising events', () => {
  const packet = (t, rfChannel) => ({ t, event: 'tx', rfChannel, address: '', payload: '' });
  const log = [];
  const starts = [10, 10.105, 10.207, 10.3101];
  for (const start of starts) log.push(packet(start, 2), packet(start + 0.0005, 26), packet(start + 0.001, 80));
  const events = emulator.advertisingEvents(log);
  assert.deepEqual(events.map((group) => group.packets.map((p) => p.rfChannel)), [[2, 26, 80], [2, 26, 80], [2, 26, 80], [2, 26, 80]]);
  const spacing = emulator.eventSpacing(log);
  assert.equal(spacing.count, 3);
  // Gaps of 105, 102 and 103.1 ms.
  assert.ok(Math.abs(spacing.mean - 310.1 / 3) < 1e-6, `mean ${spacing.mean}`);
  assert.ok(Math.abs(spacing.min - 102) < 1e-6 && Math.abs(spacing.max - 105) < 1e-6);
  const ranked = emulator.stats(Array.from({ length: 100 }, (_, i) => i + 1));
  assert.deepEqual([ranked.p50, ranked.p99, ranked.min, ranked.max, ranked.mean], [50, 99, 1, 100, 50.5]);
});
