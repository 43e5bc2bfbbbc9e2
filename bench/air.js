'use strict';

// `npm run bench` (second part): decodeFrame and advertisingFrames of `zelk_node/air` on realistic
// frames, side by side in one process with the npm package advlib-ble (whose process() takes the
// dewhitened header, address and data as hex, and checks neither CRC nor whitening) and with a
// plain JavaScript decoder that does decodeFrame's work (bench/air-plain-decoder.js). Candidates
// run interleaved in rounds; the figure is the fastest round's ns per call.
//   node --expose-gc bench/air.js [--rounds=N] [--target=MS]
const advlib = require('advlib-ble');

const air = require('../lib/air');
const { BatteryService, TemperatureService, UrlService } = require('..');
const { decodeFramePlain } = require('./air-plain-decoder');
const rules = require('../test/js/support/air-rules');

const args = Object.fromEntries(
  process.argv.slice(2).map((arg) => {
    const [key, value = 'true'] = arg.replace(/^--/, '').split('=');
    return [key, value];
  }),
);
const rounds = Number(args.rounds ?? 15);
const targetMs = Number(args.target ?? 20);

const address = 'C6:18:AA:C0:FF:EF';
const url = new UrlService();
url.data = 'https://zelk.org/';
url.paLevel = -20;
const battery = new BatteryService();
battery.data = 87;
const temperature = new TemperatureService();
temperature.data = 21.5;
const name = (text, type = 0x09) => Buffer.concat([Buffer.from([text.length + 1, type]), Buffer.from(text)]);
const manufacturer = Buffer.from([0x0e, 0xff, 0x59, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);

const frames = {
  'Eddystone-URL beacon (19 bytes of AdvData)': { address, data: [url] },
  'battery + temperature + name (20 bytes)': { address, data: [battery, temperature, name('zk')] },
  // What another device sends: the full 31 bytes of AdvData, which a receiver reading 42 bytes
  // sees. The radio sends at most 32, so this frame is built by hand and not encoded.
  'full frame: flags + name + manufacturer data (31 bytes)': {
    received: rules.received(
      rules.pdu({ address, data: Buffer.concat([Buffer.from([0x02, 0x01, 0x06]), name('zelk sensor'), manufacturer]) }),
      37,
      { size: 42 },
    ),
  },
};

let sink = 0;

// Each candidate runs in a loop of its own, so that its call site sees only it.
function loopOf(fn) {
  return new Function(
    'fn',
    'return function loop(n) { let count = 0; for (let i = 0; i < n; i += 1) if (fn() !== undefined) count += 1; return count; };',
  )(fn);
}

function timeBatch(loop, batch) {
  const start = process.hrtime.bigint();
  sink += loop(batch);
  return Number(process.hrtime.bigint() - start) / batch;
}

// Calibrates a batch to about targetMs per candidate, then times `rounds` batches of each,
// interleaved, and gives ns per call.
function run(candidates) {
  const loops = candidates.map(({ fn }) => loopOf(fn));
  const batches = loops.map((loop) => {
    let batch = 1000;
    for (;;) {
      const ns = timeBatch(loop, batch);
      if (ns * batch >= (targetMs / 4) * 1e6) return Math.max(1, Math.round((targetMs * 1e6) / ns));
      batch *= 4;
    }
  });
  const samples = candidates.map(() => []);
  for (let round = 0; round < rounds; round += 1) {
    loops.forEach((loop, index) => {
      globalThis.gc?.();
      samples[index].push(timeBatch(loop, batches[index]));
    });
  }
  // The fastest batch: on a shared machine, other work only ever adds time.
  return samples.map((list) => Math.min(...list));
}

const rows = [];
for (const [title, { received, ...options }] of Object.entries(frames)) {
  const [frame] = received ? [{ channel: 37, payload: received }] : air.advertisingFrames(options);
  const decoded = air.decodeFrame(frame.payload, frame.channel);
  const plain = decodeFramePlain(frame.payload, frame.channel);
  if (!decoded.ok || JSON.stringify(plain) !== JSON.stringify(decoded)) {
    throw new Error(`${title}: the plain decoder disagrees with decodeFrame`);
  }
  const pdu = Buffer.concat([Buffer.from([0x42, 6 + decoded.data.length]), Buffer.from(address.replaceAll(':', ''), 'hex').reverse(), decoded.data]);
  const hex = pdu.toString('hex');
  const candidates = [
    { name: 'decodeFrame', fn: () => air.decodeFrame(frame.payload, frame.channel) },
    { name: 'plain JavaScript decoder', fn: () => decodeFramePlain(frame.payload, frame.channel) },
    { name: 'advlib-ble process(hex)', fn: () => advlib.process(hex) },
  ];
  if (!received) candidates.push({ name: 'advertisingFrames (3 channels)', fn: () => air.advertisingFrames(options) });
  const ns = run(candidates);
  const byName = Object.fromEntries(candidates.map(({ name: label }, index) => [label, ns[index]]));
  rows.push({
    frame: title,
    'decodeFrame ns': byName.decodeFrame.toFixed(0),
    'plain JS ns': byName['plain JavaScript decoder'].toFixed(0),
    'advlib-ble ns': byName['advlib-ble process(hex)'].toFixed(0),
    'advlib-ble / decodeFrame': (byName['advlib-ble process(hex)'] / byName.decodeFrame).toFixed(1),
    'plain JS / decodeFrame': (byName['plain JavaScript decoder'] / byName.decodeFrame).toFixed(2),
    'advertisingFrames ns': byName['advertisingFrames (3 channels)']?.toFixed(0) ?? '-',
  });
}
console.log(`zelk_node/air on node ${process.version}, fastest of ${rounds} rounds of ~${targetMs} ms`);
console.table(rows);
if (sink === -1) console.log(sink);
