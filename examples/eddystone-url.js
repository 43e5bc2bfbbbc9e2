'use strict';

// An Eddystone-URL beacon, the kind a phone's beacon scanner shows as a link: the frames that the
// radio of bleConfig() sends on the three advertising channels, how the URL spends the room of one
// advertisement, and the frames read back as a receiver reads them.
//   node examples/eddystone-url.js [url]      (default: https://www.zelk.org/)
const { bleConfig, UrlService } = require('zelk_node');
const { advertisingFrames, decodeFrame } = require('zelk_node/air');

const hex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase().match(/../g)?.join(' ') ?? '';

const wanted = process.argv[2] ?? 'https://www.zelk.org/';
const url = new UrlService();
url.data = wanted;
url.paLevel = -20; // the power a receiver measures at 0 m, in dBm; phones estimate distance from it
// UrlService cuts what does not fit its 18 bytes without a word: say so rather than send half a URL.
if (url.data !== wanted) {
  console.error(`${wanted} is too long for an Eddystone-URL frame: it would be sent as ${url.data}`);
  process.exit(1);
}

const radio = bleConfig();
// A random static address (the two top bits set). A beacon keeps one address; randomStaticAddress()
// of zelk_node/air makes a new one.
const address = 'C6:18:AA:C0:FF:EF';
let frames;
try {
  frames = advertisingFrames({ address, data: [url], radio });
} catch (error) {
  if (error.code !== 'AdvDataTooLong') throw error;
  console.error(`${wanted} does not fit one advertisement: ${error.message}`);
  process.exit(1);
}

// The room: what the radio's payload leaves after the PDU header (2), the address (6) and the CRC (3).
const room = radio.payloadLength - 2 - 6 - 3;
const sent = decodeFrame(frames[0].payload, frames[0].channel);
console.log(`Eddystone-URL beacon for ${sent.url} from ${sent.address}`);
console.log(`  room: ${radio.payloadLength}-byte payload - 2 header - 6 address - 3 CRC = ${room} bytes`);
const names = { 0x01: 'Flags', 0x03: 'UUID list', 0x16: 'URL service' };
for (const { type, data } of sent.structures) {
  const structure = Buffer.concat([Buffer.from([data.length + 1, type]), data]);
  console.log(`  ${(names[type] ?? `AD type ${type}`).padEnd(11)} ${String(structure.length).padStart(2)} bytes  ${hex(structure)}`);
}
console.log(`  total       ${sent.data.length} of ${room} bytes`);

// Each payload goes into the radio's transmit FIFO as it is, after `radio.channel = rfChannel`: all
// three, again every 100 ms or so, make a beacon that a phone finds within a second or two.
console.log('\nFrames (whitened, in the radio\'s bit order, CRC included)');
for (const { channel, rfChannel, payload } of frames) {
  console.log(`  channel ${channel}, rfChannel ${String(rfChannel).padStart(2)}  ${hex(payload)}`);
}

console.log('\nRead back');
for (const { channel, payload } of frames) {
  const frame = decodeFrame(payload, channel);
  console.log(`  channel ${channel}: ${frame.ok ? `${frame.url}, ${frame.urlTxPower} dBm at 0 m` : `lost (${frame.reason})`}`);
}
