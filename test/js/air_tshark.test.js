'use strict';

// Encoded frames and their decodes through toPcap and Wireshark's dissector (tshark): RF channel,
// PDU type, address, CRC verdict and every AD structure must be what the module meant. Skipped
// where tshark is not installed (CI installs it).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { air, production } = require('./support/addon');

const { advertisingFrames, decodeFrame, toPcap } = air;
const { BatteryService, TemperatureService, UrlService } = production;

const tshark = spawnSync('tshark', ['--version'], { encoding: 'utf8' });
const skip = tshark.status === 0 ? false : 'tshark is not installed';

const FIELDS = [
  'btle_rf.channel',
  'btle.advertising_header.pdu_type',
  'btle.advertising_header.randomized_tx',
  'btle.length',
  'btle.advertising_address',
  '_ws.expert.message',
  'btcommon.eir_ad.entry.length',
  'btcommon.eir_ad.entry.type',
  'btcommon.eir_ad.entry.device_name',
  'btcommon.eir_ad.entry.uuid_16',
  'btcommon.eir_ad.entry.service_data',
  'btcommon.eir_ad.entry.company_id',
  'btcommon.eir_ad.entry.power_level',
];

// One object per packet, each field a list of its occurrences.
function dissect(pcap) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-air-'));
  try {
    const file = path.join(dir, 'frames.pcap');
    fs.writeFileSync(file, pcap);
    const args = ['-r', file, '-T', 'fields', '-E', 'separator=\t', '-E', 'occurrence=a', '-E', 'aggregator=|'];
    const result = spawnSync('tshark', [...args, ...FIELDS.flatMap((field) => ['-e', field])], {
      encoding: 'utf8',
    });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout
      .trimEnd()
      .split('\n')
      .map((line) => {
        const values = line.split('\t');
        return Object.fromEntries(FIELDS.map((field, i) => [field, values[i] ? values[i].split('|') : []]));
      });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const ALL_CHANNELS = Array.from({ length: 40 }, (_, channel) => channel);

function beacons() {
  const battery = new BatteryService();
  battery.data = 42;
  const temperature = new TemperatureService();
  temperature.data = -3.5;
  const url = new UrlService();
  url.data = 'https://zelk.org/';
  const name = Buffer.concat([Buffer.from([0x03, 0x09]), Buffer.from('zk')]);
  const manufacturer = Buffer.from([0x06, 0xff, 0x59, 0x00, 0xca, 0xfe, 0x01]);
  const txPower = Buffer.from([0x02, 0x0a, 0xf4]);
  return [
    { address: 'C6:18:AA:C0:FF:EF', data: [battery, temperature, name] },
    { address: 'F0:01:02:03:04:05', data: [url] },
    { address: '00:1B:DC:07:31:AE', addressType: 'public', pduType: 'ADV_IND', data: [manufacturer, txPower] },
    { address: 'D4:00:00:00:00:01', pduType: 'ADV_SCAN_IND', flags: null, data: [name] },
  ];
}

const PDU_TYPE_NUMBERS = { ADV_IND: 0, ADV_NONCONN_IND: 2, SCAN_RSP: 4, ADV_SCAN_IND: 6 };

// What tshark must show for one successful decode.
function expected(decoded) {
  const rf = decoded.channel === 37 ? 0 : decoded.channel === 38 ? 12 : decoded.channel === 39 ? 39 : decoded.channel < 11 ? decoded.channel + 1 : decoded.channel + 2;
  const of = (type) => decoded.structures.filter((s) => s.type === type);
  return {
    'btle_rf.channel': [String(rf)],
    'btle.advertising_header.pdu_type': [`0x0${PDU_TYPE_NUMBERS[decoded.pduType]}`],
    'btle.advertising_header.randomized_tx': [decoded.addressType === 'random' ? '1' : '0'],
    'btle.length': [String(6 + decoded.data.length)],
    'btle.advertising_address': [decoded.address.toLowerCase()],
    // No warning; manufacturer data that no dissector of tshark's knows is noted as undecoded.
    '_ws.expert.message': decoded.manufacturerData === null ? [] : ['Undecoded'],
    'btcommon.eir_ad.entry.length': decoded.structures.map((s) => String(s.data.length + 1)),
    'btcommon.eir_ad.entry.type': decoded.structures.map((s) => `0x${s.type.toString(16).padStart(2, '0')}`),
    'btcommon.eir_ad.entry.device_name': decoded.name === null ? [] : [decoded.name],
    'btcommon.eir_ad.entry.uuid_16': [
      ...decoded.serviceUuids.map((uuid) => `0x${uuid}`),
      ...decoded.serviceData.map((service) => `0x${service.uuid}`),
    ],
    'btcommon.eir_ad.entry.service_data': decoded.serviceData.map((service) => hex(service.data)),
    'btcommon.eir_ad.entry.company_id': of(0xff).map((s) => `0x${hex(Buffer.from(s.data.subarray(0, 2)).reverse())}`),
    'btcommon.eir_ad.entry.power_level': decoded.txPower === null ? [] : [String(decoded.txPower)],
  };
}

test('tshark dissects encoded frames and their decodes as encoded, on every channel', { skip }, () => {
  const frames = beacons().flatMap((options) => advertisingFrames({ ...options, channels: ALL_CHANNELS }));
  const decodes = frames.map((frame) => decodeFrame(frame.payload, frame.channel));
  assert.ok(decodes.every((decoded) => decoded.ok));
  const packets = dissect(toPcap([...frames, ...decodes]));
  assert.equal(packets.length, 2 * frames.length);
  packets.forEach((packet, index) => {
    const decoded = decodes[index % decodes.length];
    assert.deepEqual(packet, expected(decoded), `packet ${index + 1}, channel ${decoded.channel}`);
  });
});

test('tshark and decodeFrame agree on the CRC of damaged frames', { skip }, () => {
  const [frame] = advertisingFrames({ ...beacons()[0], channels: [38] });
  const damaged = [];
  // Every single-bit error in the address, the CRC and the AD structures' contents; the header
  // and the structures' length and type bytes stay intact, so that both decoders reach the CRC.
  const { data } = decodeFrame(frame.payload, 38);
  const kept = new Set([0, 1]);
  for (let offset = 0; offset < data.length; offset += 1 + data[offset]) {
    kept.add(8 + offset).add(9 + offset);
  }
  for (let bit = 0; bit < (2 + 6 + data.length + 3) * 8; bit += 1) {
    if (kept.has(bit >> 3)) continue;
    const payload = Buffer.from(frame.payload);
    payload[bit >> 3] ^= 0x80 >> (bit & 7);
    damaged.push({ channel: 38, payload });
  }
  for (const { payload } of damaged) assert.deepEqual(decodeFrame(payload, 38), { ok: false, reason: 'crc' });
  const packets = dissect(toPcap(damaged));
  assert.equal(packets.length, damaged.length);
  for (const packet of packets) assert.deepEqual(packet['_ws.expert.message'], ['Incorrect CRC']);
});
