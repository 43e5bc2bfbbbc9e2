'use strict';

// What both commands share: running one with the process's streams, turning whatever it throws
// into a one-line message and an exit status, the radio options, and waiting for Ctrl-C.
const { UsageError, numberOption, speedOption } = require('./options');

const EXIT_ERROR = 1;
const EXIT_USAGE = 2;

// Options of every command that opens the radio.
const RADIO_OPTIONS = Object.freeze({
  spi: { type: 'string' },
  chip: { type: 'string' },
  ce: { type: 'string' },
  speed: { type: 'string' },
});

// The help of those options, their descriptions starting at column `width`.
function radioHelp(width) {
  const rows = [
    ['--spi PATH', 'the spidev device (default /dev/spidev0.0)'],
    ['--ce LINE', "the GPIO line wired to the module's CE pin, e.g. 22 for GPIO 22"],
    ['--chip CHIP', 'the GPIO chip of that line: a path, a name like gpiochip0, or a'],
    ['', "label (default: the Raspberry Pi's own GPIO chip)"],
    ['--speed HZ', 'the SPI clock, 1k to 10M (default 8M); lower it for long wires'],
  ];
  return `Radio:\n${rows.map(([flag, text]) => `  ${flag.padEnd(width - 2)}${text}\n`).join('')}`;
}

// The options for openRadio from the command line's values; `ce` is required.
function radioOptions(values) {
  if (values.ce === undefined) {
    throw new UsageError(`--ce is required: the GPIO line wired to the module's CE pin (e.g. --ce 22)`);
  }
  const ce = { line: numberOption('ce', values.ce, { min: 0, max: 1023, integer: true }) };
  if (values.chip !== undefined) ce.chip = values.chip;
  const options = { ce };
  if (values.spi !== undefined) options.spi = values.spi;
  if (values.speed !== undefined) options.speedHz = speedOption('speed', values.speed, { min: 1e3, max: 10e6 });
  return options;
}

// Resolves with the name of the first SIGINT or SIGTERM; a second one exits at once, in case
// stopping hangs (the radio module still powers the chip down as the process exits).
function untilStopped(io) {
  let handler;
  const stopped = new Promise((resolve) => {
    let seen = false;
    handler = (signal) => {
      if (seen) io.exit(128 + (signal === 'SIGINT' ? 2 : 15));
      seen = true;
      resolve(signal);
    };
  });
  io.signals.on('SIGINT', handler);
  io.signals.on('SIGTERM', handler);
  // Signal listeners do not keep the process alive, and a radio that is waiting for frames need
  // not either: this timer does, until the command is done.
  const keepAlive = setInterval(() => {}, 60_000);
  const release = () => {
    clearInterval(keepAlive);
    io.signals.off('SIGINT', handler);
    io.signals.off('SIGTERM', handler);
  };
  return { stopped, release };
}

const oneLine = (text) => String(text).replace(/\s*\n\s*/g, ' ');

// Runs `command(argv, io)`, which resolves with the exit status, and gives the status, after
// writing any failure to io.stderr as `<program>: <message>`.
async function runCommand(program, command, argv, io) {
  try {
    return await command(argv, io);
  } catch (error) {
    if (error instanceof UsageError) {
      io.stderr.write(`${program}: ${oneLine(error.message)} (try --help)\n`);
      return EXIT_USAGE;
    }
    // The radio's errors carry a `code` and a message written for the user.
    const message = error instanceof Error ? error.message : String(error);
    io.stderr.write(`${program}: ${oneLine(message)}\n`);
    return EXIT_ERROR;
  }
}

// The io of a real run: the process's streams, signals and exit, and the radio.
function processIo() {
  return {
    stdout: process.stdout,
    stderr: process.stderr,
    signals: process,
    exit: (status) => process.exit(status),
    openRadio: (options) => require('./radio-link').openRadio(options),
    now: () => Date.now(),
  };
}

// The body of a bin script: runs the command on the process's arguments and exits with its status.
function main(program, command) {
  const io = processIo();
  runCommand(program, command, process.argv.slice(2), io).then((status) => io.exit(status));
}

module.exports = { RADIO_OPTIONS, radioHelp, radioOptions, untilStopped, runCommand, main, EXIT_USAGE };
