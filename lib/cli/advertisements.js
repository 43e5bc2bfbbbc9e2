'use strict';

// What zelk-beacon sends: the AD structures for the values asked for, shared out over as few
// advertisements as hold them (21 bytes of AD structures each, the room a 32-byte payload leaves),
// the frames of each, and the text that says what goes where.
const { BatteryService, UrlService, bleConfig } = require('../index');
const { advertisingFrames, decodeFrame } = require('../air');
const { usage } = require('./options');

const ROOM = 21;
const FLAGS_SIZE = 3;
const EDDYSTONE_LIST_SIZE = 4;
// The Eddystone-URL structure before the encoded URL: length, type, UUID, frame type, tx power.
const URL_HEADER_SIZE = 6;
const NAME_TYPE = 0x09;
const HEALTH_THERMOMETER = [0x09, 0x18];
// Hundredths in a signed 24-bit FLOAT mantissa, short of the values reserved for NaN and infinity.
const MAX_HUNDREDTHS = 0x7ffffd;

// The Health Thermometer service data of `celsius` as an IEEE 11073 FLOAT in hundredths. Written
// here rather than with TemperatureService, whose fixed format stores negative values as 0 and
// truncates in single precision (36.6 would go out as 36.59).
function temperatureStructure(celsius) {
  const hundredths = Math.round(celsius * 100);
  if (Math.abs(hundredths) > MAX_HUNDREDTHS) throw new RangeError(`${celsius} does not fit the FLOAT`);
  const mantissa = hundredths & 0xffffff;
  return Buffer.from([7, 0x16, ...HEALTH_THERMOMETER, mantissa & 0xff, (mantissa >> 8) & 0xff, mantissa >> 16, 0xfe]);
}

function batteryStructure(level) {
  const service = new BatteryService();
  service.data = level;
  return service.buffer;
}

function nameStructure(name) {
  const bytes = Buffer.from(name, 'utf8');
  return Buffer.concat([Buffer.from([bytes.length + 1, NAME_TYPE]), bytes]);
}

// The longest name that fits an advertisement with the flags.
const MAX_NAME_BYTES = ROOM - FLAGS_SIZE - 2;
// The most bytes of Eddystone-URL service data an advertisement holds, with its UUID list and
// without the flags.
const MAX_URL_STRUCTURE = ROOM - EDDYSTONE_LIST_SIZE;

const URL_SCHEME = /^https?:\/\//;
const URL_CHARACTERS = /^[\x21-\x7e]+$/;

// The Eddystone-URL structure of `url`, or a UsageError saying why it cannot be sent.
function urlStructure(url) {
  if (!URL_SCHEME.test(url)) {
    throw usage(`--url ${JSON.stringify(url)} must start with http:// or https://, as Eddystone-URL encodes it`);
  }
  if (!URL_CHARACTERS.test(url)) {
    throw usage(`--url ${JSON.stringify(url)} holds characters that Eddystone-URL cannot send (spaces or non-ASCII)`);
  }
  const service = new UrlService();
  service.data = url;
  const bytes = service.buffer;
  // The service cuts what does not fit its 18 bytes: the URL reads back shorter.
  const size = service.data === url ? bytes.length : Number.POSITIVE_INFINITY;
  if (size > MAX_URL_STRUCTURE) {
    const encoded = size === Number.POSITIVE_INFINITY ? 'more than 12' : String(size - URL_HEADER_SIZE);
    throw usage(
      `--url ${JSON.stringify(url)} takes ${encoded} bytes encoded, and an advertisement holds at most ` +
        `${MAX_URL_STRUCTURE - URL_HEADER_SIZE} of a URL (the scheme, www. and endings like .com/ count one byte each): ` +
        'use a shorter URL',
    );
  }
  return bytes;
}

// The structures for the values asked for, each with the words the messages use for it.
function beaconStructures({ url, battery, temperature, name }) {
  const structures = [];
  if (url !== undefined) structures.push({ label: 'the URL', bytes: urlStructure(url), eddystone: true });
  if (name !== undefined) structures.push({ label: 'the name', bytes: nameStructure(name) });
  if (battery !== undefined) structures.push({ label: 'the battery level', bytes: batteryStructure(battery) });
  if (temperature !== undefined) {
    structures.push({ label: 'the temperature', bytes: temperatureStructure(temperature) });
  }
  return structures;
}

function listed(words) {
  if (words.length <= 2) return words.join(' and ');
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

// Shares the structures out over advertisements. Gives `{ advertisements, notices }`: each
// advertisement `{ flags, structures }`, and the sentences that tell the user about any split.
// Eddystone-URL service data goes out in an advertisement of its own, with its UUID list, as
// Eddystone scanners expect; it drops the flags when the two do not fit together.
function planAdvertisements(structures) {
  const advertisements = [];
  const notices = [];
  const url = structures.find((structure) => structure.eddystone);
  const others = structures.filter((structure) => !structure.eddystone);
  if (url !== undefined) {
    const withFlags = FLAGS_SIZE + EDDYSTONE_LIST_SIZE + url.bytes.length;
    const flags = withFlags <= ROOM;
    if (!flags) {
      notices.push(
        `the URL's advertisement leaves out the flags to fit (${withFlags} of ${ROOM} bytes with them)`,
      );
    }
    advertisements.push({ flags, structures: [url] });
  }
  // First fit, largest first: at most three small structures, so this is as few as can be.
  const bins = [];
  for (const structure of [...others].sort((a, b) => b.bytes.length - a.bytes.length)) {
    const bin = bins.find((candidate) => candidate.used + structure.bytes.length <= ROOM);
    if (bin) {
      bin.structures.push(structure);
      bin.used += structure.bytes.length;
    } else {
      bins.push({ structures: [structure], used: FLAGS_SIZE + structure.bytes.length });
    }
  }
  for (const bin of bins) {
    // Back in the order asked for, so that the output reads as the command line does.
    bin.structures.sort((a, b) => structures.indexOf(a) - structures.indexOf(b));
    advertisements.push({ flags: true, structures: bin.structures });
  }
  if (advertisements.length > 1) {
    const total =
      FLAGS_SIZE +
      (url ? EDDYSTONE_LIST_SIZE : 0) +
      structures.reduce((sum, structure) => sum + structure.bytes.length, 0);
    const sending = `sending ${advertisements.length} advertisements in turn`;
    notices.push(
      total > ROOM
        ? `${listed(structures.map((structure) => structure.label))} do not fit one advertisement ` +
            `(${total} of ${ROOM} bytes): ${sending}`
        : `the URL goes in an advertisement of its own, as Eddystone-URL scanners expect: ${sending}`,
    );
  }
  return { advertisements, notices };
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// One decoded AD structure in words.
function describeStructure({ type, data }, decoded) {
  if (type === 0x01) return `Flags 0x${hex(data)}`;
  if (type === 0x03) {
    const uuids = [];
    for (let i = 0; i + 1 < data.length; i += 2) uuids.push(hex([data[i + 1], data[i]]));
    return `Service UUIDs ${uuids.join(' ')}`;
  }
  if (type === 0x08 || type === 0x09) return `Name ${JSON.stringify(data.toString('utf8'))}`;
  if (type === 0x16 && data.length >= 2) {
    const uuid = hex([data[1], data[0]]);
    if (uuid === '180f') return `Battery ${decoded.battery} %`;
    if (uuid === '1809') return `Temperature ${decoded.temperature} °C`;
    if (uuid === 'feaa' && decoded.url !== null) {
      return `Eddystone-URL ${decoded.url} (${decoded.urlTxPower} dBm at 0 m)`;
    }
    return `Service data ${uuid}`;
  }
  return `AD type 0x${type.toString(16).padStart(2, '0')}`;
}

// The frames of every advertisement for `address`, and what each carries, read back from its
// own frame with decodeFrame so that the description is what goes on the air.
function buildAdvertisements(plan, { address, addressType }) {
  const radio = bleConfig();
  return plan.advertisements.map((advertisement) => {
    const frames = advertisingFrames({
      address,
      addressType,
      data: advertisement.structures.map((structure) => structure.bytes),
      flags: advertisement.flags ? 0x06 : null,
      radio,
    });
    const decoded = decodeFrame(frames[0].payload, frames[0].channel);
    const structures = decoded.structures.map((structure) => ({
      description: describeStructure(structure, decoded),
      hex: hex([structure.data.length + 1, structure.type, ...structure.data]),
    }));
    return { frames, structures, bytes: decoded.data.length, room: ROOM };
  });
}

module.exports = {
  ROOM,
  MAX_NAME_BYTES,
  beaconStructures,
  planAdvertisements,
  buildAdvertisements,
  temperatureStructure,
};
