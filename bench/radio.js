'use strict';

// `npm run bench:radio`: figures of zelk_node/radio, run on the chip emulator (the test build's
// libzelk_chip_emulator.so, preloaded into a child process of this script), which logs every
// transmission with its CLOCK_MONOTONIC time. Prints figures only:
//   - SPI requests (SPI_IOC_MESSAGE calls) per channel hop, and the time a hop takes with its CE
//     pulse and TX_DS wait;
//   - CPU time per advertising event;
//   - the error of event spacing against interval + the advDelay drawn for it, with the event
//     loop idle and with JavaScript busy for 50 ms at a time;
//   - CPU time per received frame, from the FIFO read to the object decodeFrame gives.
// The emulator runs inside the measured process, in the calls it serves, so the device thread's
// CPU figures include its share.
//   node bench/radio.js [--seconds=N]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const args = Object.fromEntries(
  process.argv.slice(2).map((arg) => {
    const [key, value = 'true'] = arg.replace(/^--/, '').split('=');
    return [key, value];
  }),
);
const seconds = Number(args.seconds ?? 3);
const INTERVAL = 20;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
// CPU time in microseconds of the device thread (named zelk-radio) and of the JavaScript thread,
// from the scheduler's nanosecond run times (/proc/self/task/*/schedstat).
function threadCpuUs() {
  const times = { device: 0, js: 0 };
  for (const tid of fs.readdirSync('/proc/self/task')) {
    const dir = path.join('/proc/self/task', tid);
    let name;
    let runNs;
    try {
      name = fs.readFileSync(path.join(dir, 'comm'), 'utf8').trim();
      runNs = Number(fs.readFileSync(path.join(dir, 'schedstat'), 'utf8').split(' ')[0]);
    } catch {
      continue;
    }
    if (name === 'zelk-radio') times.device += runNs / 1e3;
    else if (Number(tid) === process.pid) times.js += runNs / 1e3;
  }
  return times;
}
const cpuSince = (before) => {
  const now = threadCpuUs();
  return { device: now.device - before.device, js: now.js - before.js };
};

if (process.env.ZELK_BENCH_CHILD) {
  child().catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  parent();
}

function parent() {
  const emulator = [release, path.join(root, 'build')]
    .map((dir) => path.join(dir, 'libzelk_chip_emulator.so'))
    .find((file) => fs.existsSync(file));
  if (emulator === undefined) {
    console.error('bench/radio.js: build the emulator first (npm run build:test)');
    process.exit(1);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-radio-bench-'));
  try {
    const log = path.join(dir, 'air.log');
    const rx = path.join(dir, 'rx.txt');
    const air = require('../lib/air');
    const frames = air.advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', data: [Buffer.from([5, 9, 0x7a, 0x65, 0x6c, 0x6b])] });
    // One frame every millisecond on RF channel 2 once the chip listens, for `seconds` seconds.
    const count = Math.floor(seconds * 1000);
    const lines = Array.from({ length: count }, (_, index) => `${index + 1} 2 ${frames[0].payload.toString('hex')}`);
    fs.writeFileSync(rx, `${lines.join('\n')}\n`);
    const result = spawnSync(process.execPath, [__filename, ...process.argv.slice(2)], {
      stdio: ['ignore', 'pipe', 'inherit'],
      encoding: 'utf8',
      env: { ...process.env, ZELK_BENCH_CHILD: '1', LD_PRELOAD: emulator, ZELK_EMU_LOG: log, ZELK_EMU_RX: rx, ZELK_BENCH_LOG: log },
    });
    process.stdout.write(result.stdout);
    process.exitCode = result.status ?? 1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function readLog(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The events in the air log from `from` on: transmissions more than 10 ms apart start a new one.
function eventsIn(entries) {
  const grouped = [];
  for (const entry of entries) {
    if (entry.event !== 'tx') continue;
    const last = grouped.at(-1);
    if (last && entry.t - last.at(-1).t <= 0.01) last.push(entry);
    else grouped.push([entry]);
  }
  return grouped;
}

async function advertisingRun(radio, frames, busy, sample) {
  const log = process.env.ZELK_BENCH_LOG;
  const before = readLog(log).length;
  const cpuBefore = threadCpuUs();
  const advertiser = radio.advertise(frames, { interval: INTERVAL });
  const ends = Date.now() + seconds * 1000;
  await new Promise((resolve) => setTimeout(resolve, 200));
  const first = sample(advertiser.events);
  while (Date.now() < ends) {
    if (busy) {
      const until = Date.now() + 50;
      while (Date.now() < until);
    }
    await new Promise((resolve) => setTimeout(resolve, busy ? 1 : 50));
  }
  const last = sample(advertiser.events);
  await advertiser.stop();
  const cpu = cpuSince(cpuBefore);
  const grouped = eventsIn(readLog(log).slice(before));
  return { grouped, cpu, events: advertiser.events, first, last };
}

// The spacing of the events' first transmissions against interval + the advDelay drawn, in ms.
function spacingErrors(grouped, drawn) {
  const errors = [];
  for (let index = 1; index < grouped.length && 2 * index < drawn.length; index += 1) {
    const spacing = (grouped[index][0].t - grouped[index - 1][0].t) * 1e3;
    errors.push(Math.abs(spacing - (INTERVAL + drawn[2 * (index - 1)] / 1e3)));
  }
  return errors.sort((a, b) => a - b);
}

// How late the loop woke for each event after the first, against its deadline, in ms.
function wakeErrors(drawn) {
  const late = [];
  for (let index = 3; index < drawn.length; index += 2) late.push(drawn[index] / 1e3);
  return late.sort((a, b) => a - b);
}

async function child() {
  const { createRadio } = require('../lib/radio-api');
  const native = require(path.join(release, 'zelk_node_radio.node'));
  const { openRadio, handleOf } = createRadio(native, require('..'));
  const air = require('../lib/air');
  const frames = air.advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', data: [Buffer.from([5, 9, 0x7a, 0x65, 0x6c, 0x6b])] });
  const radio = await openRadio({ ce: { line: 22 } });
  const handle = handleOf(radio);
  const figures = [];
  let perHop = 0;

  for (const busy of [false, true]) {
    // The bus requests and events counted together, away from the set-up and the power-down.
    const sample = () => {
      const [events, , , requests] = native.counters(handle);
      return { events, requests };
    };
    const { grouped, cpu, events, first, last } = await advertisingRun(radio, frames, busy, sample);
    const drawn = native.delays(handle);
    const errors = spacingErrors(grouped, drawn);
    const late = wakeErrors(drawn);
    if (!busy) perHop = (last.requests - first.requests) / ((last.events - first.events) * frames.length);
    const label = busy ? 'JavaScript busy 50 ms at a time' : 'idle event loop';
    figures.push(`advertising at interval ${INTERVAL} ms, ${label}: ${events} events`);
    figures.push(`  event spacing error against interval + advDelay: mean ${mean(errors).toFixed(3)} ms, ` +
      `99th percentile ${quantile(errors, 0.99).toFixed(3)} ms, max ${errors.at(-1).toFixed(3)} ms (as on the air)`);
    figures.push(`  the loop's wake-up against its deadline: mean ${mean(late).toFixed(3)} ms, ` +
      `99th percentile ${quantile(late, 0.99).toFixed(3)} ms, max ${late.at(-1).toFixed(3)} ms`);
    figures.push(`  CPU time per event on the device thread (emulator included): ${(cpu.device / events).toFixed(1)} us`);
    if (!busy) {
      const hops = grouped.flatMap((group) => group.slice(1).map((entry, index) => (entry.t - group[index].t) * 1e6));
      figures.push(`  time from one hop's transmission to the next (CE pulse, TX_DS wait, next request): ` +
        `median ${quantile(hops.sort((a, b) => a - b), 0.5).toFixed(0)} us`);
    }
  }
  figures.push(`SPI requests per channel hop: ${perHop.toFixed(2)} (one request carries RF_CH, the STATUS clear, FLUSH_TX and W_TX_PAYLOAD; the rest poll STATUS for TX_DS)`);

  // Receiving: CPU time while frames come in, less that of listening to an empty channel.
  const listen = async (channel, ms) => {
    const cpuBefore = threadCpuUs();
    let heard = 0;
    let decoded = 0;
    for await (const frame of radio.scan({ channel, signal: AbortSignal.timeout(ms) })) {
      heard += 1;
      if (air.decodeFrame(frame.payload, frame.channel).ok) decoded += 1;
    }
    return { cpu: cpuSince(cpuBefore), heard, decoded };
  };
  const busyChannel = await listen(37, seconds * 1000);
  const quiet = await listen(39, seconds * 1000);
  const perFrame = (part) => (busyChannel.cpu[part] - quiet.cpu[part]) / Math.max(1, busyChannel.heard);
  figures.push(`receiving: ${busyChannel.heard} frames heard, ${busyChannel.decoded} decoded; CPU time per frame ` +
    `from the FIFO read to decodeFrame's object: ${(perFrame('device') + perFrame('js')).toFixed(2)} us ` +
    `(device thread ${perFrame('device').toFixed(2)} us, emulator included; JavaScript ${perFrame('js').toFixed(2)} us); ` +
    `listening to an empty channel: ${(quiet.cpu.device / (seconds * 1000)).toFixed(1)} us per ms`);
  await radio.close();
  console.log(figures.join('\n'));
}
