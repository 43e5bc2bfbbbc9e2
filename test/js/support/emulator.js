'use strict';

// Runs a process under the transceiver stand-in: libzelk_chip_emulator.so, preloaded, serves fake
// /dev/spidev* and /dev/gpiochip* nodes with an emulated chip behind them, and logs what the chip
// did (packets on the air, frames received, states, broken timing rules) as JSON lines.
//
// ZELK_BUILD_DIR (relative to the repository or absolute) takes the library from another build
// directory, as support/addon.js does for the addon.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const buildDir = process.env.ZELK_BUILD_DIR
  ? path.resolve(root, process.env.ZELK_BUILD_DIR)
  : path.join(root, 'build', 'Release');
const libraryPath = path.join(buildDir, 'libzelk_chip_emulator.so');
// The probe program is an executable: cmake-js puts those one level above its libraries.
const probePath = [path.join(buildDir, 'zelk_emulator_probe'), path.join(buildDir, '..', 'zelk_emulator_probe')]
  .find((file) => fs.existsSync(file));

// The RF channel (2400 + n MHz) of each BLE advertising channel.
const RF_CHANNEL_OF = Object.freeze({ 37: 2, 38: 26, 39: 80 });
// How much longer a run may take: under qemu-user (the foreign-architecture runs set
// QEMU_LD_PREFIX) node and the stand-in run many times slower than natively.
const timeScale = process.env.QEMU_LD_PREFIX ? 10 : 1;

// Whether the stand-in can run here: Linux, with the library built.
function emulatorAvailable() {
  return process.platform === 'linux' && fs.existsSync(libraryPath);
}

function hexOf(payload) {
  return Buffer.isBuffer(payload) || payload instanceof Uint8Array
    ? Buffer.from(payload).toString('hex')
    : String(payload);
}

// The ZELK_EMU_* variables for these options, with the files they need written into `dir`.
function emulatorEnv(options, dir, logFile) {
  const env = { ZELK_EMU_LOG: logFile };
  if (options.chip !== undefined) env.ZELK_EMU_CHIP = options.chip;
  if (options.spi !== undefined) env.ZELK_EMU_SPI = [].concat(options.spi).join(',');
  if (options.gpio !== undefined) {
    env.ZELK_EMU_GPIO = [].concat(options.gpio)
      .map((chip) => (typeof chip === 'string' ? chip : `${chip.path}:${chip.label}:${chip.lines ?? 54}`))
      .join(',');
  }
  if (options.openError !== undefined) {
    env.ZELK_EMU_OPEN_ERROR = Object.entries(options.openError)
      .map(([file, code]) => `${file}=${code}`)
      .join(',');
  }
  if (options.lineBusy !== undefined) env.ZELK_EMU_LINE_BUSY = [].concat(options.lineBusy).join(',');
  if (options.resetAfterMs !== undefined) env.ZELK_EMU_RESET_AFTER_MS = String(options.resetAfterMs);
  if (options.resetAfterTx !== undefined) env.ZELK_EMU_RESET_AFTER_TX = String(options.resetAfterTx);
  if (options.rx !== undefined) {
    const rxFile = path.join(dir, 'rx.txt');
    const lines = options.rx.map((frame) => {
      const { ms, rfChannel, payload } = Array.isArray(frame)
        ? { ms: frame[0], rfChannel: frame[1], payload: frame[2] }
        : frame;
      return `${ms} ${rfChannel} ${hexOf(payload)}`;
    });
    fs.writeFileSync(rxFile, `${lines.join('\n')}\n`);
    env.ZELK_EMU_RX = rxFile;
  }
  if (options.strict ?? true) env.ZELK_EMU_STRICT = '1';
  if (options.trace) env.ZELK_EMU_TRACE = '1';
  return env;
}

// `scriptOrArgs`: an array of arguments for node (a script and its arguments), a path of a script,
// or else JavaScript source to evaluate. Gives the running child, its log file, and cleanup().
function spawnUnderEmulator(scriptOrArgs, options = {}) {
  if (!emulatorAvailable()) throw new Error(`the chip emulator is not built: ${libraryPath}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-emu-'));
  const logFile = path.join(dir, 'log.jsonl');
  fs.writeFileSync(logFile, '');
  let args;
  if (Array.isArray(scriptOrArgs)) args = scriptOrArgs;
  else if (fs.existsSync(scriptOrArgs)) args = [scriptOrArgs];
  else args = ['--eval', scriptOrArgs];
  // A preload already in place (a sanitizer's runtime) stays first.
  const preload = [process.env.LD_PRELOAD, libraryPath].filter(Boolean).join(':');
  const env = {
    ...process.env,
    ...options.env,
    ...emulatorEnv(options, dir, logFile),
    LD_PRELOAD: preload,
  };
  const command = options.command ?? process.execPath;
  const child = spawn(command, [...(options.command ? [] : options.execArgv ?? []), ...args], {
    cwd: options.cwd ?? root,
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });
  return { child, logFile, dir, readLog: () => readLog(logFile), cleanup };
}

// Runs to the end and gives { code, signal, stdout, stderr, log } (log: the parsed events).
// `timeout` (ms, default 60 s) kills a run that hangs.
async function runUnderEmulator(scriptOrArgs, options = {}) {
  const run = spawnUnderEmulator(scriptOrArgs, options);
  const { child } = run;
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  if (options.input !== undefined) child.stdin.end(options.input);
  else child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), (options.timeout ?? 60_000) * timeScale);
  try {
    const [code, signal] = await new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('close', (exitCode, exitSignal) => resolve([exitCode, exitSignal]));
    });
    return { code, signal, stdout, stderr, log: run.readLog() };
  } finally {
    clearTimeout(timer);
    if (!options.keepLog) run.cleanup();
  }
}

// The events of a log file, in order; a line cut short by a killed process is left out.
function readLog(file) {
  const events = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    try {
      events.push(JSON.parse(line));
    } catch {
      // the last line of a process killed while writing it
    }
  }
  return events;
}

// The packets that went on the air, with their payloads as Buffers; only those on `rfChannel`
// when given.
function airEvents(log, { rfChannel } = {}) {
  return log
    .filter((event) => event.event === 'tx' && (rfChannel === undefined || event.rfChannel === rfChannel))
    .map((event) => ({ ...event, payload: Buffer.from(event.payload, 'hex') }));
}

// The frames put into the RX FIFO, with their payloads as Buffers.
function receivedFrames(log) {
  return log
    .filter((event) => event.event === 'rx')
    .map((event) => ({ ...event, payload: Buffer.from(event.payload, 'hex') }));
}

function violations(log) {
  return log.filter((event) => event.event === 'violation');
}

// Packets on the air grouped into advertising events: a packet more than `maxGapMs` after the
// previous one starts a new event. Each: { t, packets }.
function advertisingEvents(log, { maxGapMs = 10 } = {}) {
  return groupPackets(log, (packet, last) => (packet.t - last.packets.at(-1).t) * 1000 <= maxGapMs);
}

// Packets on the air grouped by where each event begins, on RF channel 2 (channel 37), whatever the
// gaps: for runs whose timing is not the host's own (an emulated CPU).
function eventsByChannel(log) {
  return groupPackets(log, (packet) => packet.rfChannel !== RF_CHANNEL_OF[37]);
}

function groupPackets(log, continues) {
  const groups = [];
  for (const packet of airEvents(log)) {
    const last = groups.at(-1);
    if (last && continues(packet, last)) last.packets.push(packet);
    else groups.push({ t: packet.t, packets: [packet] });
  }
  return groups;
}

// The differences between successive times, in milliseconds (times in seconds, as in the log).
function gapsMs(times) {
  const gaps = [];
  for (let i = 1; i < times.length; i += 1) gaps.push((times[i] - times[i - 1]) * 1000);
  return gaps;
}

// count, mean, standard deviation, min, max and the 50th and 99th percentiles (nearest rank).
function stats(values) {
  if (values.length === 0) return { count: 0, mean: NaN, stddev: NaN, min: NaN, max: NaN, p50: NaN, p99: NaN };
  const sorted = [...values].sort((a, b) => a - b);
  const mean = values.reduce((sum, value) => sum + value, 0) / values.length;
  const variance = values.reduce((sum, value) => sum + (value - mean) ** 2, 0) / values.length;
  const rank = (p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
  return {
    count: values.length,
    mean,
    stddev: Math.sqrt(variance),
    min: sorted[0],
    max: sorted.at(-1),
    p50: rank(0.5),
    p99: rank(0.99),
  };
}

// The spacing of the advertising events of a log: the gaps between their starts, in ms.
function eventSpacing(log, options) {
  return stats(gapsMs(advertisingEvents(log, options).map((group) => group.t)));
}

module.exports = {
  RF_CHANNEL_OF,
  eventsByChannel,
  timeScale,
  libraryPath,
  probePath,
  emulatorAvailable,
  spawnUnderEmulator,
  runUnderEmulator,
  readLog,
  airEvents,
  receivedFrames,
  violations,
  advertisingEvents,
  gapsMs,
  stats,
  eventSpacing,
};
