'use strict';

// zelk-beacon: builds the advertisements for the values on the command line, prints them, and
// advertises them until Ctrl-C (SIGINT) or SIGTERM, then powers the chip down.
const { bleConfig } = require('../index');
const { randomStaticAddress } = require('../air');
const { parseCommandLine, numberOption, usage } = require('./options');
const { RADIO_OPTIONS, radioHelp, radioOptions, untilStopped, runCommand, main } = require('./command');
const { MAX_NAME_BYTES, beaconStructures, planAdvertisements, buildAdvertisements } = require('./advertisements');

const PROGRAM = 'zelk-beacon';

const OPTIONS = Object.freeze({
  url: { type: 'string' },
  battery: { type: 'string' },
  temperature: { type: 'string' },
  name: { type: 'string' },
  address: { type: 'string' },
  interval: { type: 'string' },
  ...RADIO_OPTIONS,
  'dry-run': { type: 'boolean' },
  json: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
});

// The slowest advertising interval BLE allows.
const MAX_INTERVAL = 10240;
const DEFAULT_INTERVAL = 100;

const HELP = `Usage: zelk-beacon [what to send] [--interval MS] --ce LINE [radio options]
       zelk-beacon [what to send] --dry-run

Sends BLE advertisements that phones see, on all three advertising channels, until Ctrl-C.

What to send (at least one):
  --url URL           an Eddystone-URL, http:// or https://, up to 11 bytes encoded: the
                      scheme, www. and endings like .com/ count one byte each, so
                      https://example.org/ab fits
  --battery PERCENT   the battery level, 0 to 100
  --temperature C     a temperature in degrees Celsius, sent in hundredths
  --name NAME         the device name, up to ${MAX_NAME_BYTES} bytes of UTF-8
What does not fit one advertisement goes out in several, sent in turn; the URL always
gets one of its own.

Advertising:
  --address ADDR      the device address, as C6:18:AA:C0:FF:EF; sent as a random static
                      address when its two top bits are set, as a public one otherwise
                      (default: a new random static address each run)
  --interval MS       time between advertising events, 20 to ${MAX_INTERVAL} (default
                      ${DEFAULT_INTERVAL}); each event adds a random 0 to 10 ms

${radioHelp(22)}
Output:
  --dry-run           print the frames for each channel and exit; needs no hardware
  --json              one JSON object per line
  -h, --help          this text

Example:
  zelk-beacon --url https://example.org --battery 80 --temperature 21.5 --ce 22
`;

const ADDRESS = /^[0-9A-F]{2}(?::[0-9A-F]{2}){5}$/;

// The checked settings from the command line's values.
function beaconSettings(values) {
  const settings = { dryRun: values['dry-run'] === true, json: values.json === true };
  settings.url = values.url;
  if (values.battery !== undefined) {
    settings.battery = numberOption('battery', values.battery, { min: 0, max: 100, integer: true });
  }
  if (values.temperature !== undefined) {
    settings.temperature = numberOption('temperature', values.temperature, { min: -273.15, max: 83886, unit: ' °C' });
  }
  if (values.name !== undefined) {
    const size = Buffer.byteLength(values.name, 'utf8');
    if (size === 0) throw usage('--name is empty');
    if (size > MAX_NAME_BYTES) {
      throw usage(
        `--name ${JSON.stringify(values.name)} is ${size} bytes of UTF-8, and an advertisement holds a name of ` +
          `at most ${MAX_NAME_BYTES}`,
      );
    }
    settings.name = values.name;
  }
  if ([settings.url, settings.battery, settings.temperature, settings.name].every((v) => v === undefined)) {
    throw usage('nothing to send: give --url, --battery, --temperature or --name');
  }
  if (values.address !== undefined) {
    const address = values.address.toUpperCase();
    if (!ADDRESS.test(address)) {
      throw usage(`--address ${JSON.stringify(values.address)} is not an address like C6:18:AA:C0:FF:EF`);
    }
    settings.address = address;
  }
  settings.interval =
    values.interval === undefined
      ? DEFAULT_INTERVAL
      : numberOption('interval', values.interval, { min: 20, max: MAX_INTERVAL, integer: true, unit: ' ms' });
  // A dry run needs no radio, but radio options given to it are still checked.
  if (!settings.dryRun || values.ce !== undefined) settings.radio = radioOptions(values);
  return settings;
}

const isRandomStatic = (address) => (Number.parseInt(address.slice(0, 2), 16) & 0xc0) === 0xc0;

function printer(io, json) {
  return {
    json,
    line: (text) => io.stdout.write(`${text}\n`),
    event: (object) => io.stdout.write(`${JSON.stringify(object)}\n`),
  };
}

function printPlan(out, { address, addressType, drawn, notices, advertisements, dryRun }) {
  if (out.json) {
    out.event({ event: 'address', address, addressType, drawn });
    for (const message of notices) out.event({ event: 'notice', message });
    advertisements.forEach((advertisement, index) => {
      out.event({
        event: 'advertisement',
        index,
        count: advertisements.length,
        bytes: advertisement.bytes,
        room: advertisement.room,
        structures: advertisement.structures,
        frames: advertisement.frames.map(({ channel, rfChannel, payload }) => ({
          channel,
          rfChannel,
          payload: payload.toString('hex'),
        })),
      });
    });
    return;
  }
  const kind = addressType === 'random' ? 'random static' : 'public';
  out.line(`address ${address} (${kind}${drawn ? ', new for this run; --address keeps one' : ''})`);
  for (const message of notices) out.line(message);
  advertisements.forEach((advertisement, index) => {
    const which = advertisements.length > 1 ? ` ${index + 1} of ${advertisements.length}` : '';
    out.line(`advertisement${which}, ${advertisement.bytes} of ${advertisement.room} bytes:`);
    const width = Math.max(...advertisement.structures.map((structure) => structure.description.length));
    for (const structure of advertisement.structures) {
      out.line(`  ${structure.description.padEnd(width)}  ${structure.hex.replace(/(..)(?!$)/g, '$1 ')}`);
    }
    if (dryRun) {
      for (const { channel, rfChannel, payload } of advertisement.frames) {
        const where = `channel ${channel}, RF channel ${String(rfChannel).padStart(2)} (${2400 + rfChannel} MHz)`;
        out.line(`  ${where}: ${payload.toString('hex')}`);
      }
    }
  });
}

// Advertises until a signal or an error of the radio, then stops, and closes the radio.
async function advertise(io, out, settings, advertisements) {
  const { stopped, release } = untilStopped(io);
  let radio;
  let failure;
  try {
    radio = await io.openRadio(settings.radio);
    await radio.configure(bleConfig());
    const sets = advertisements.map((advertisement) => advertisement.frames);
    const handle = radio.advertise(sets.length === 1 ? sets[0] : sets, { interval: settings.interval });
    // An error while advertising arrives as an 'error' event, or as the rejection of stop().
    const failed = new Promise((resolve, reject) => {
      if (typeof handle.on === 'function') handle.on('error', reject);
    });
    if (out.json) out.event({ event: 'advertising', interval: settings.interval });
    else out.line(`advertising every ${settings.interval} ms (plus 0 to 10 ms each time); Ctrl-C stops`);
    try {
      await Promise.race([stopped, failed]);
    } finally {
      await handle.stop().catch((error) => {
        failure ??= error;
      });
    }
    if (failure) throw failure;
    // A chip that lost its settings (a dip in its supply) is set up again and goes on: say so.
    const recoveries = radio.recoveries ?? 0;
    if (out.json) out.event({ event: 'stopped', events: handle.events, recoveries });
    else {
      out.line(`stopped after ${handle.events} advertising events; the chip is powered down`);
      if (recoveries > 0) {
        const times = recoveries === 1 ? 'once and was' : `${recoveries} times and was each time`;
        out.line(`the chip reset ${times} set up again: check its 3.3 V supply and capacitor`);
      }
    }
  } catch (error) {
    failure ??= error;
    throw error;
  } finally {
    release();
    if (radio !== undefined) {
      // After a failure, its message is the one to show, not one of closing.
      await radio.close().catch((error) => {
        if (failure === undefined) throw error;
      });
    }
  }
}

async function beacon(argv, io) {
  const values = parseCommandLine(argv, OPTIONS);
  if (values.help) {
    io.stdout.write(HELP);
    return 0;
  }
  const settings = beaconSettings(values);
  const plan = planAdvertisements(beaconStructures(settings));
  const address = settings.address ?? randomStaticAddress();
  const addressType = isRandomStatic(address) ? 'random' : 'public';
  const advertisements = buildAdvertisements(plan, { address, addressType });
  const out = printer(io, settings.json);
  printPlan(out, {
    address,
    addressType,
    drawn: settings.address === undefined,
    notices: plan.notices,
    advertisements,
    dryRun: settings.dryRun,
  });
  if (settings.dryRun) return 0;
  await advertise(io, out, settings, advertisements);
  return 0;
}

module.exports = {
  HELP,
  OPTIONS,
  beacon,
  run: (argv, io) => runCommand(PROGRAM, beacon, argv, io),
  main: () => main(PROGRAM, beacon),
};
