'use strict';

// A BLE beacon from a 2.4 GHz packet radio: the radio preset, three service data structures, and
// the advertising packets that carry them. Run with `npm start`.
const { bleConfig, PaLevel, DataRate, CrcLength, BatteryService, TemperatureService, UrlService } =
  require('zelk_node');

const hex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase().match(/../g)?.join(' ') ?? '';
const nameOf = (enumeration, value) =>
  Object.keys(enumeration).find((key) => enumeration[key] === value) ?? '?';

// The BLE advertising channels 37, 38 and 39 lie at 2402, 2426 and 2480 MHz.
function advertisingChannel(channel) {
  const ble = { 2: 37, 26: 38, 80: 39 }[channel];
  return ble === undefined ? '' : `, BLE advertising channel ${ble}`;
}

function table(rows) {
  const width = Math.max(...rows.map(([label]) => label.length));
  for (const [label, value] of rows) console.log(`  ${label.padEnd(width)}  ${value}`);
}

// 1. The radio preset.
const radio = bleConfig();
console.log('Radio preset (bleConfig())');
const pipes = [];
for (let pipe = 0; pipe <= 7; pipe += 1) {
  pipes.push([
    `rx pipe ${pipe}`,
    `${hex(radio.getRxAddress(pipe))}  ${radio.isRxPipeEnabled(pipe) ? 'open' : 'closed'}`,
  ]);
}
table([
  ['channel', `${radio.channel} (${2400 + radio.channel} MHz${advertisingChannel(radio.channel)})`],
  ['dataRate', `${radio.dataRate} (${nameOf(DataRate, radio.dataRate)})`],
  ['paLevel', `${radio.paLevel} (${nameOf(PaLevel, radio.paLevel)})`],
  ['lnaEnable', radio.lnaEnable],
  ['crcLength', `${radio.crcLength} (${nameOf(CrcLength, radio.crcLength)}: BLE's CRC is sent as data)`],
  ['addressLength', `${radio.addressLength} bytes`],
  ['payloadLength', `${radio.payloadLength} bytes`],
  ['autoAck', `0x${radio.autoAck.toString(16).padStart(2, '0')}`],
  ['autoRetryDelay', radio.autoRetryDelay],
  ['autoRetryCount', radio.autoRetryCount],
  ['dynamicPayloads', radio.dynamicPayloads],
  ['ackPayloads', radio.ackPayloads],
  ['askNoAck', radio.askNoAck],
  ['rxDr / txDs / txDf', `${radio.rxDr} / ${radio.txDs} / ${radio.txDf}`],
  ['txAddress', hex(radio.txAddress)],
  ...pipes,
]);

// 2. The service data structures: [length, AD type 0x16, UUID low byte first, service data].
const battery = new BatteryService();
battery.data = 87;
const temperature = new TemperatureService();
temperature.data = 21.5;
const url = new UrlService();
// 'https://www.' and '.org/' take one byte each: 6 bytes of URL in a 12-byte structure.
url.data = 'https://www.zelk.org/';
url.paLevel = -20;

function showStructure(title, bytes, serviceFields) {
  console.log(`\n${title}: ${hex(bytes)}`);
  const uuid = bytes[2] | (bytes[3] << 8);
  table([
    ['length', `${hex([bytes[0]])}  ${bytes[0]} bytes follow`],
    ['AD type', `${hex([bytes[1]])}  Service Data, 16-bit UUID`],
    ['UUID', `${hex(bytes.subarray(2, 4))}  0x${uuid.toString(16).toUpperCase().padStart(4, '0')}`],
    ...serviceFields,
  ]);
}

const batteryBytes = battery.buffer;
showStructure('Battery service', batteryBytes, [
  ['level', `${hex(batteryBytes.subarray(4, 5))}  ${battery.data} %`],
]);

const temperatureBytes = temperature.buffer;
showStructure('Temperature service', temperatureBytes, [
  ['mantissa', `${hex(temperatureBytes.subarray(4, 7))}  ${temperatureBytes.readUIntLE(4, 3)} hundredths`],
  ['exponent', `${hex(temperatureBytes.subarray(7, 8))}  ${temperatureBytes.readInt8(7)}`],
  ['temperature', `${temperature.data} °C`],
]);

const urlBytes = url.buffer;
showStructure('URL service', urlBytes, [
  ['frame type', `${hex(urlBytes.subarray(4, 5))}  URL frame`],
  ['TX power', `${hex(urlBytes.subarray(5, 6))}  ${url.paLevel} dBm at 0 m`],
  ['URL', `${hex(urlBytes.subarray(6))}  ${url.data}`],
]);

// 3. The advertising packets. The radio sends payloadLength bytes per packet; a BLE advertising
// packet spends 2 of them on the PDU header, 6 on the advertiser's address and 3 on the CRC, which
// leaves the rest for advertising data.
const HEADER = 2;
const ADDRESS = 6;
const CRC = 3;
const room = radio.payloadLength - HEADER - ADDRESS - CRC;
const flags = Buffer.from([0x02, 0x01, 0x06]); // LE General Discoverable, BR/EDR not supported
// Scanners find Eddystone frames by this Complete List of 16-bit Service UUIDs, 0xFEAA, which the
// URL service needs next to it (advertisingFrames adds it).
const eddystoneList = Buffer.from([0x03, 0x03, 0xaa, 0xfe]);
// A random static address (the two top bits set), sent low byte first.
const advertiser = Buffer.from([0xef, 0xff, 0xc0, 0xaa, 0x18, 0xc6]);

// BLE's CRC-24 over the PDU: polynomial x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1, preset
// 0x555555 on the advertising channels, bits taken least significant first. The register's top
// bit goes on the air first, so each of its bytes is shown bit-reversed, like every other byte of
// the packet: as a byte whose least significant bit is sent first.
function crc24(pdu) {
  const crc = [0x55, 0x55, 0x55];
  for (let byte of pdu) {
    for (let bit = 0; bit < 8; bit += 1, byte >>= 1) {
      const top = crc[0] >> 7;
      crc[0] = ((crc[0] << 1) | (crc[1] >> 7)) & 0xff;
      crc[1] = ((crc[1] << 1) | (crc[2] >> 7)) & 0xff;
      crc[2] = (crc[2] << 1) & 0xff;
      if (top !== (byte & 1)) {
        crc[2] ^= 0x5b;
        crc[1] ^= 0x06;
      }
    }
  }
  return Buffer.from(crc.map(reverseBits));
}

function reverseBits(byte) {
  let reversed = 0;
  for (let bit = 0; bit < 8; bit += 1) reversed |= ((byte >> bit) & 1) << (7 - bit);
  return reversed;
}

function packet(structures) {
  const data = Buffer.concat(structures);
  // ADV_NONCONN_IND (0x2) with a random advertiser address (TxAdd, 0x40).
  const header = Buffer.from([0x42, ADDRESS + data.length]);
  const pdu = Buffer.concat([header, advertiser, data]);
  return { data, header, pdu, crc: crc24(pdu) };
}

console.log(
  `\nAdvertising packets: ${radio.payloadLength} bytes per radio packet - ${HEADER} header - ` +
    `${ADDRESS} address - ${CRC} CRC = ${room} bytes of advertising data`,
);
// Each service with the structures it brings along.
const services = [
  ['battery', [['battery', batteryBytes]]],
  ['temperature', [['temperature', temperatureBytes]]],
  ['url', [['UUID list', eddystoneList], ['url', urlBytes]]],
];
for (const [name, structures] of services) {
  const { data, header, pdu, crc } = packet([flags, ...structures.map(([, bytes]) => bytes)]);
  const fits = data.length <= room;
  console.log(`\nflags + ${name}: ${data.length} of ${room} bytes, ${fits ? 'fits' : 'does not fit'}`);
  table([
    ['header', hex(header)],
    ['address', hex(advertiser)],
    ['flags', hex(flags)],
    ...structures.map(([label, bytes]) => [label, hex(bytes)]),
    ['CRC', hex(crc)],
    ['packet', `${hex(Buffer.concat([pdu, crc]))}  (${pdu.length + crc.length} bytes)`],
  ]);
}

console.log('\nWhich services fit into one packet together (after the flags)');
const combinations = [];
for (let mask = 1; mask < 1 << services.length; mask += 1) {
  combinations.push(services.filter((_, index) => mask & (1 << index)));
}
table(
  combinations.map((chosen) => {
    const length =
      flags.length + chosen.flatMap(([, structures]) => structures).reduce((sum, [, bytes]) => sum + bytes.length, 0);
    return [
      chosen.map(([name]) => name).join(' + '),
      `${String(length).padStart(2)} bytes  ${length <= room ? 'fits' : 'too long'}`,
    ];
  }),
);

// 4. On the air: the frames of one beacon for the radio of bleConfig(), one per advertising
// channel. Each payload goes into the transmit FIFO as it is, after `radio.channel = rfChannel`.
const { advertisingFrames } = require('zelk_node/air');
const { beaconOptions } = require('./air-beacon');

const beacon = beaconOptions();
console.log(
  '\nOn the air: flags + name "zelk" + temperature from ' +
    `${beacon.address}, ${radio.payloadLength}-byte frames (whitened, MSB-first bit order, CRC included)`,
);
table(
  advertisingFrames(beacon).map(({ channel, rfChannel, payload }) => [
    `channel ${channel}, rfChannel ${String(rfChannel).padStart(2)} (${2400 + rfChannel} MHz)`,
    hex(payload),
  ]),
);
try {
  advertisingFrames({ ...beacon, data: [...beacon.data, battery] });
} catch (error) {
  console.log(`\nWith the battery as well: ${error.code}: ${error.message}`);
}
