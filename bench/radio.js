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
// CPU figures include its share; the receiving figures take out what it logs of that share.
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
    // From when the chip first listens, for the first two of three scans of `seconds` each: a busy
    // channel, a frame every 0.4 ms on RF channel 2 (a BLE packet takes 0.3 ms on the air), then
    // one half as busy, a frame every 0.8 ms on RF channel 26; RF channel 80 stays empty. Each
    // only while its scan listens: the emulator's work for frames on the air grows with them.
    const hex = frames[0].payload.toString('hex');
    const ms = seconds * 1000;
    const lines = [];
    for (let tenths = 10; tenths < ms * 10; tenths += 4) lines.push(`${(tenths / 10).toFixed(1)} 2 ${hex}`);
    for (let tenths = (ms + 200) * 10; tenths < 2 * ms * 10; tenths += 8) lines.push(`${(tenths / 10).toFixed(1)} 26 ${hex}`);
    fs.writeFileSync(rx, `${lines.join('\n')}\n`);
    const result = spawnSync(process.execPath, [...process.execArgv, __filename, ...process.argv.slice(2)], {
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
  const loaded = require(path.join(release, 'zelk_node_radio.node'));
  // The time JavaScript spends turning each batch into frame objects, measured around the
  // scan's batch callback.
  let batchNs = 0n;
  let batches = 0;
  const native = {
    ...loaded,
    scan: (handle, rfChannel, onFrames, onEnd) =>
      loaded.scan(handle, rfChannel, (batch) => {
        const begun = process.hrtime.bigint();
        onFrames(batch);
        batchNs += process.hrtime.bigint() - begun;
        batches += 1;
      }, onEnd),
  };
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

  // Receiving: CPU time while frames come in, less that of listening to an empty channel. The
  // emulator serves the device thread's bus and line requests inside those calls: the CPU time it
  // spent there (logged with each CE change) is taken out of the device thread's figure.
  const servedCpuUs = () => {
    const lines = readLog(process.env.ZELK_BENCH_LOG).filter((entry) => entry.event === 'ce');
    return (lines.at(-1)?.servedNs ?? 0) / 1e3;
  };
  const listen = async (channel, ms) => {
    const servedBefore = servedCpuUs();
    const requestsBefore = native.counters(handle)[3];
    const cpuBefore = threadCpuUs();
    batchNs = 0n;
    batches = 0;
    let decodeNs = 0n;
    let heard = 0;
    let decoded = 0;
    for await (const frame of radio.scan({ channel, signal: AbortSignal.timeout(ms) })) {
      heard += 1;
      const begun = process.hrtime.bigint();
      if (air.decodeFrame(frame.payload, frame.channel).ok) decoded += 1;
      decodeNs += process.hrtime.bigint() - begun;
    }
    const cpu = cpuSince(cpuBefore);
    // A poll is one bus request, and each frame it finds one more (its payload and the STATUS
    // after it).
    const polls = native.counters(handle)[3] - requestsBefore - heard;
    return { cpu, served: servedCpuUs() - servedBefore, heard, decoded, batchNs, decodeNs, batches, polls };
  };
  const busyChannel = await listen(37, seconds * 1000);
  const halfBusy = await listen(38, seconds * 1000);
  const quiet = await listen(39, seconds * 1000);
  const ms = seconds * 1000;
  // Each thread's CPU time less the emulator's share, less that of listening to the empty channel:
  // on the device thread, the empty channel's cost per poll times the polls made (a thread held
  // up on a loaded machine skips polls, and a busy channel should not be credited for them).
  const own = (run) => ({ device: run.cpu.device - run.served, js: run.cpu.js });
  const perPoll = (value) => value / Math.max(1, quiet.polls);
  const over = (run, part) =>
    own(run)[part] - (part === 'device' ? perPoll(own(quiet).device) * run.polls : own(quiet).js);
  const heard = Math.max(1, busyChannel.heard);
  const perFrame = (part) => over(busyChannel, part) / heard;
  const device = perFrame('device');
  const js = perFrame('js');
  const perBatch = busyChannel.heard / Math.max(1, busyChannel.batches);
  // A thread's time over the empty channel's as a cost per frame and one per batch: the two busy
  // channels take about as many batches (one per 10 ms), with twice as many frames in each on the
  // busier, which tells the two apart.
  const split = (part) => {
    const [f1, b1, c1] = [busyChannel.heard, busyChannel.batches, over(busyChannel, part)];
    const [f2, b2, c2] = [halfBusy.heard, halfBusy.batches, over(halfBusy, part)];
    const frame = (c1 * b2 - c2 * b1) / (f1 * b2 - f2 * b1);
    return { frame, batch: (c1 - frame * f1) / Math.max(1, b1) };
  };
  const marginal = (part) => split(part).frame;
  const batchJs = split('js').batch;
  figures.push(`receiving: ${busyChannel.heard} frames heard in ${busyChannel.batches} batches ` +
    `(${perBatch.toFixed(1)} frames a batch), ${busyChannel.decoded} decoded; on the channel half as busy ` +
    `${halfBusy.heard} in ${halfBusy.batches} batches; polls ${busyChannel.polls} and ${halfBusy.polls}`);
  figures.push(`  CPU time per frame from the FIFO read to decodeFrame's object, the emulator's share taken out: ` +
    `${(device + js).toFixed(2)} us at ${perBatch.toFixed(1)} frames a batch (device thread ${device.toFixed(2)} us, ` +
    `JavaScript ${js.toFixed(2)} us)`);
  figures.push(`  the same without the batch's wake-up, from the two busy channels' difference: ` +
    `${(marginal('device') + marginal('js')).toFixed(2)} us (device thread ${marginal('device').toFixed(2)} us, ` +
    `JavaScript ${marginal('js').toFixed(2)} us); JavaScript per batch besides its frames: ${batchJs.toFixed(0)} us`);
  const emulatorShare = (busyChannel.served - perPoll(quiet.served) * busyChannel.polls) / heard;
  figures.push(`  the emulator's share on the device thread: ${emulatorShare.toFixed(2)} us per frame ` +
    `(device thread with it: ${(device + emulatorShare).toFixed(2)} us per frame)`);
  figures.push(`  listening to an empty channel: ${quiet.polls} polls, device thread ${(own(quiet).device / ms).toFixed(1)} us per ms ` +
    `besides the emulator's ${(quiet.served / ms).toFixed(1)} us per ms; JavaScript ${(quiet.cpu.js / ms).toFixed(1)} us per ms`);
  const batchUs = Number(busyChannel.batchNs) / 1e3;
  const decodeUs = Number(busyChannel.decodeNs) / 1e3;
  figures.push(`  JavaScript per frame, timed: ${(batchUs / heard).toFixed(2)} us making the frame objects, ` +
    `${(decodeUs / heard).toFixed(2)} us in decodeFrame, ${(js - (batchUs + decodeUs) / heard).toFixed(2)} us the rest ` +
    '(the iterator\'s promises, the batch\'s wake-up and the benchmark\'s own timing)');
  figures.push(`  JavaScript per batch: ${(js * perBatch).toFixed(1)} us in all, of which ` +
    `${(batchUs / Math.max(1, busyChannel.batches)).toFixed(1)} us in the batch callback`);
  await radio.close();
  console.log(figures.join('\n'));
}
