'use strict';

// zelk_node/air against frames built by hand from the link layer's rules (support/air-rules.js):
// encoding, decoding and its reasons, the scanner fields, the options and their errors.
const test = require('node:test');
const assert = require('node:assert/strict');

const { air, production } = require('./support/addon');
const rules = require('./support/air-rules');

const { advertisingFrames, decodeFrame, randomStaticAddress } = air;
const { BatteryService, RadioConfig, TemperatureService, UrlService, bleConfig } = production;

const ADDRESS = 'C6:18:AA:C0:FF:EF';
const ALL_CHANNELS = Array.from({ length: 40 }, (_, channel) => channel);

const battery = new BatteryService();
battery.data = 87;
const temperature = new TemperatureService();
temperature.data = 21.5;
const url = new UrlService();
url.data = 'https://zelk.org/';
url.paLevel = -20;

const flags = (value = 0x06) => Buffer.from([0x02, 0x01, value]);
const structure = (type, ...bytes) => Buffer.from([bytes.flat().length + 1, type, ...bytes.flat()]);
const text = (value) => [...Buffer.from(value)];

function throwsCode(fn, code, pattern, what) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error, what);
    assert.equal(error.code, code, what);
    if (pattern) assert.match(error.message, pattern, what);
    return true;
  });
}

test('advertisingFrames gives the hand-built frame for every channel asked for', () => {
  const data = Buffer.concat([battery.buffer, temperature.buffer]);
  const frames = advertisingFrames({ address: ADDRESS, data: [battery, temperature], channels: ALL_CHANNELS });
  assert.equal(frames.length, 40);
  const air = rules.pdu({ data: Buffer.concat([flags(), data]) });
  for (const frame of frames) {
    assert.deepEqual(Object.keys(frame), ['channel', 'rfChannel', 'payload']);
    assert.ok(Buffer.isBuffer(frame.payload));
    assert.deepEqual(frame.payload, rules.received(air, frame.channel), `channel ${frame.channel}`);
  }
  // The advertising channels and their radio channels.
  assert.deepEqual(
    advertisingFrames({ address: ADDRESS }).map(({ channel, rfChannel }) => [channel, rfChannel]),
    [[37, 2], [38, 26], [39, 80]],
  );
  assert.deepEqual(
    [0, 10, 11, 36].map((channel) => advertisingFrames({ address: ADDRESS, channels: [channel] })[0].rfChannel),
    [4, 24, 28, 78],
  );
});

test('advertisingFrames options: address forms, address type, flags, PDU type, Eddystone list, radio length', () => {
  const frameOf = (options, channel = 37) => advertisingFrames({ channels: [channel], ...options })[0].payload;
  const hand = (fields, channel = 37, size = 32) => rules.received(rules.pdu(fields), channel, { size });

  const buffer = Buffer.from('C618AAC0FFEF', 'hex');
  assert.deepEqual(frameOf({ address: buffer }), frameOf({ address: ADDRESS.toLowerCase() }));
  assert.deepEqual(frameOf({ address: ADDRESS }), hand({ data: flags() }));
  assert.deepEqual(frameOf({ address: ADDRESS, addressType: 'public' }), hand({ random: false, data: flags() }));
  assert.deepEqual(frameOf({ address: ADDRESS, flags: null, data: battery }), hand({ data: battery.buffer }));
  assert.deepEqual(frameOf({ address: ADDRESS, flags: 0x1a }), hand({ data: flags(0x1a) }));
  assert.deepEqual(frameOf({ address: ADDRESS, flags: null, data: flags(0x1a) }), hand({ data: flags(0x1a) }));
  assert.deepEqual(frameOf({ address: ADDRESS, pduType: 'ADV_IND' }), hand({ type: 0, data: flags() }));
  assert.deepEqual(frameOf({ address: ADDRESS, pduType: 'ADV_SCAN_IND' }), hand({ type: 6, data: flags() }));

  // Eddystone service data brings the UUID list, before the data, unless a list names 0xFEAA
  // already or it is turned off.
  const list = Buffer.from([0x03, 0x03, 0xaa, 0xfe]);
  assert.deepEqual(frameOf({ address: ADDRESS, data: [url] }), hand({ data: Buffer.concat([flags(), list, url.buffer]) }));
  const ownList = Buffer.from([0x05, 0x02, 0x0f, 0x18, 0xaa, 0xfe]);
  assert.deepEqual(
    frameOf({ address: ADDRESS, data: [ownList, url] }),
    hand({ data: Buffer.concat([flags(), ownList, url.buffer]) }),
  );
  assert.deepEqual(
    frameOf({ address: ADDRESS, data: [url], eddystoneUuid: false }),
    hand({ data: Buffer.concat([flags(), url.buffer]) }),
  );

  // The radio's payload length is the frame length, and sets the room.
  const radio = bleConfig();
  radio.payloadLength = 20;
  assert.deepEqual(frameOf({ address: ADDRESS, radio }), hand({ data: flags() }, 37, 20));
  assert.equal(frameOf({ address: ADDRESS, radio: bleConfig() }).length, 32);
});

test('advertisingFrames refuses structures that do not fit, counting their bytes', () => {
  const longUrl = new UrlService();
  longUrl.data = 'https://www.example.org/';
  // 3 + 4 + 15 = 22 bytes for 21.
  throwsCode(
    () => advertisingFrames({ address: ADDRESS, data: [longUrl] }),
    'AdvDataTooLong',
    /take 22 bytes.*flags 3 bytes.*Eddystone UUID list 4 bytes.*data\[0\] 15 bytes.*1 more than the room of 21.*flags: null.*shorter URL/,
  );
  assert.equal(advertisingFrames({ address: ADDRESS, data: [longUrl], flags: null }).length, 3);
  // 21 bytes fit exactly, 22 do not; the room follows the radio.
  const name = (length) => structure(0x09, text('n'.repeat(length - 2)));
  assert.equal(advertisingFrames({ address: ADDRESS, flags: null, data: name(21) }).length, 3);
  throwsCode(() => advertisingFrames({ address: ADDRESS, flags: null, data: name(22) }), 'AdvDataTooLong', /room of 21/);
  const radio = bleConfig();
  radio.payloadLength = 20;
  assert.equal(advertisingFrames({ address: ADDRESS, flags: null, data: name(9), radio })[0].payload.length, 20);
  throwsCode(
    () => advertisingFrames({ address: ADDRESS, flags: null, data: name(10), radio }),
    'AdvDataTooLong',
    /room of 9 \(a 20-byte payload less 11 bytes.*longer payload \(radio\.payloadLength 20 leaves 9\)/,
  );
  radio.payloadLength = 11;
  assert.equal(advertisingFrames({ address: ADDRESS, radio, flags: null })[0].payload.length, 11);
  throwsCode(() => advertisingFrames({ address: ADDRESS, radio }), 'AdvDataTooLong', /room of 0/);
  radio.payloadLength = 10;
  throwsCode(
    () => advertisingFrames({ address: ADDRESS, radio, flags: null }),
    'AdvDataTooLong',
    /radio\.payloadLength 10 cannot hold a frame: header, address and CRC alone take 11 bytes/,
  );
});

test('advertisingFrames refuses a radio that cannot send BLE, naming the setting and bleConfig()', () => {
  const cases = [
    ['crcLength', (radio) => { radio.crcLength = 2; }, /radio\.crcLength is 2.*bleConfig\(\) has crcLength 0/],
    ['dataRate', (radio) => { radio.dataRate = 1; }, /radio\.dataRate is 1.*1 Mbps.*bleConfig\(\) has dataRate 0/],
    ['addressLength', (radio) => { radio.addressLength = 5; }, /radio\.addressLength is 5.*bleConfig\(\) has addressLength 4/],
    ['txAddress', (radio) => { radio.txAddress = Buffer.from([0xe7, 0xe7, 0xe7, 0xe7, 0xe7]); },
      /radio\.txAddress is E7 E7 E7 E7 E7.*0x8E89BED6.*bleConfig\(\) has txAddress 71 91 7D 6B/],
    ['payloadLength', (radio) => { radio.payloadLength = 33; },
      /radio\.payloadLength is 33: the radio's FIFO holds 32 bytes.*bleConfig\(\) has payloadLength 32/],
    ['autoAck on one pipe', (radio) => { radio.autoAck = 0x20; },
      /radio\.autoAck is 32: .*acknowledgement.*sends the frame again; bleConfig\(\) has autoAck 0/],
    ['dynamicPayloads', (radio) => { radio.dynamicPayloads = true; },
      /radio\.dynamicPayloads is true: .*length field.*bleConfig\(\) has dynamicPayloads false/],
    // Acknowledgement payloads turn dynamic payloads and acknowledgement on with them.
    ['ackPayloads', (radio) => { radio.ackPayloads = true; },
      /radio\.ackPayloads is true: .*bleConfig\(\) has ackPayloads false/],
  ];
  for (const [what, change, pattern] of cases) {
    const radio = bleConfig();
    change(radio);
    throwsCode(() => advertisingFrames({ address: ADDRESS, radio }), 'InvalidArg', pattern, what);
  }
  // A new RadioConfig differs from bleConfig() in most settings: the first is named.
  throwsCode(() => advertisingFrames({ address: ADDRESS, radio: new RadioConfig() }), 'InvalidArg', /radio\.crcLength is 2/);
  // The fifth address byte is not sent with 4-byte addresses.
  const radio = bleConfig();
  radio.txAddress = Buffer.from([0x71, 0x91, 0x7d, 0x6b, 0x00]);
  assert.equal(advertisingFrames({ address: ADDRESS, radio }).length, 3);
});

test('advertisingFrames refuses every other bad option with InvalidArg, naming option and value', () => {
  const cases = [
    [undefined, /options: expected an object, got undefined/],
    [{}, /address: required/],
    [{ address: 'C6:18:AA:C0:FF' }, /address: .*got "C6:18:AA:C0:FF"/],
    [{ address: 'C6-18-AA-C0-FF-EF' }, /address: .*got "C6-18-AA-C0-FF-EF"/],
    [{ address: Buffer.alloc(5) }, /address: .*got a Buffer of 5 bytes/],
    [{ address: ADDRESS, addressType: 'static' }, /addressType: .*got "static"/],
    [{ address: ADDRESS, flags: 256 }, /flags: .*got 256/],
    [{ address: ADDRESS, flags: '6' }, /flags: .*got "6"/],
    [{ address: ADDRESS, pduType: 'SCAN_RSP' }, /pduType: .*got "SCAN_RSP"/],
    [{ address: ADDRESS, eddystoneUuid: 0 }, /eddystoneUuid: .*got 0/],
    [{ address: ADDRESS, channels: [] }, /channels: .*got an array of 0 elements/],
    [{ address: ADDRESS, channels: [37, 40] }, /channels\[1\]: .*got 40/],
    // What a receiver's radio.channel holds for channel 39.
    [{ address: ADDRESS, channels: [37, 80] }, /channels\[1\]: rfChannel 80 is advertising channel 39; channels take the channel index 0 to 39/],
    [{ address: ADDRESS, channels: [1.5] }, /channels\[0\]: .*got 1.5/],
    [{ address: ADDRESS, radio: {} }, /radio: expected a RadioConfig, got an object/],
    [{ address: ADDRESS, data: ['02 01 06'] }, /data\[0\]: expected a Buffer of AD structures.*got "02 01 06"/],
    [{ address: ADDRESS, data: [{ buffer: 'x' }] }, /data\[0\]\.buffer: .*got "x"/],
    [{ address: ADDRESS, data: [new ArrayBuffer(3)] }, /data\[0\]\.buffer: .*got undefined/],
    [{ address: ADDRESS, data: Buffer.from([0x05, 0x09, 0x61]) }, /data is not complete AD structures: the structure at byte 0 claims 5 bytes.*2 follow/],
    [{ address: ADDRESS, data: [battery, flags(0x04)] }, /data\[1\] holds a Flags structure, and the flags option adds one \(6\)/],
    // With `flags: null` the data may hold one Flags structure, not two.
    [{ address: ADDRESS, flags: null, data: [flags(), battery, flags(0x04)] }, /data\[2\] holds a Flags structure, and so does data\[0\]: a Flags structure may appear once/],
    [{ address: ADDRESS, flags: null, data: Buffer.concat([flags(), flags()]) }, /data holds two Flags structures/],
    // A UrlService without a URL holds a lone zero length byte.
    [{ address: ADDRESS, data: [battery, new UrlService()] }, /data\[1\] is not complete AD structures: byte 0 is a zero length/],
  ];
  for (const [options, pattern] of cases) {
    throwsCode(() => advertisingFrames(options), 'InvalidArg', pattern);
  }
});

test('decodeFrame reads hand-built frames on every channel', () => {
  const data = Buffer.concat([
    flags(0x1a),
    structure(0x03, 0x0f, 0x18),
    structure(0x05, 0x78, 0x56, 0x34, 0x12),
    structure(0x07, Array.from({ length: 16 }, (_, i) => i)),
  ]);
  for (const channel of ALL_CHANNELS) {
    const payload = rules.received(rules.pdu({ type: 0, random: false, data }), channel, { size: 48, fill: 0xff });
    const decoded = decodeFrame(payload, channel);
    assert.deepEqual(
      decoded,
      {
        ok: true,
        channel,
        pduType: 'ADV_IND',
        addressType: 'public',
        address: ADDRESS,
        data,
        structures: [
          { type: 0x01, data: Buffer.from([0x1a]) },
          { type: 0x03, data: Buffer.from([0x0f, 0x18]) },
          { type: 0x05, data: Buffer.from([0x78, 0x56, 0x34, 0x12]) },
          { type: 0x07, data: Buffer.from(Array.from({ length: 16 }, (_, i) => i)) },
        ],
        flags: 0x1a,
        name: null,
        txPower: null,
        serviceUuids: ['180f', '12345678', '0f0e0d0c0b0a09080706050403020100'],
        serviceData: [],
        manufacturerData: null,
        battery: null,
        temperature: null,
        url: null,
        urlTxPower: null,
      },
      `channel ${channel}`,
    );
  }
});

test('decodeFrame gives the scanner fields', () => {
  const decode = (data, type = 2) => decodeFrame(rules.received(rules.pdu({ type, data }), 38, { size: 48 }), 38);
  const sensor = decode(
    Buffer.concat([structure(0x08, text('short')), structure(0x09, text('Zelk ✓')), structure(0x0a, 0xf4), battery.buffer]),
  );
  assert.equal(sensor.name, 'Zelk ✓');
  assert.equal(sensor.txPower, -12);
  assert.equal(sensor.battery, 87);
  assert.deepEqual(sensor.serviceData, [{ uuid: '180f', data: Buffer.from([87]) }]);
  assert.equal(sensor.flags, null);
  const more = decode(Buffer.concat([temperature.buffer, structure(0xff, 0x59, 0x00, 1, 2, 3), structure(0xff, 0x4c, 0x00)]));
  assert.equal(more.temperature, 21.5);
  assert.deepEqual(more.manufacturerData, { companyId: 0x0059, data: Buffer.from([1, 2, 3]) });
  assert.deepEqual(more.serviceData, [{ uuid: '1809', data: Buffer.from([0x66, 0x08, 0x00, 0xfe]) }]);
  assert.equal(more.name, null);

  assert.equal(decode(structure(0x08, text('short'))).name, 'short');
  // Eddystone-URL, as UrlService writes it.
  const beacon = decode(Buffer.concat([flags(), structure(0x03, 0xaa, 0xfe), url.buffer]), 4);
  assert.equal(beacon.pduType, 'SCAN_RSP');
  assert.equal(beacon.url, 'https://zelk.org/');
  assert.equal(beacon.urlTxPower, -20);
  assert.deepEqual(beacon.serviceUuids, ['feaa']);
  const other = new UrlService();
  other.data = 'http://www.a.info/b?é';
  assert.equal(decode(other.buffer).url, other.data);
  // An Eddystone frame of another type (UID, 0x00) has no URL.
  assert.equal(decode(structure(0x16, 0xaa, 0xfe, 0x00, 0xec, 1, 2)).url, null);

  // The temperature as the general FLOAT: signed mantissa, signed exponent, special values.
  const float = (...bytes) => decode(structure(0x16, 0x09, 0x18, ...bytes)).temperature;
  assert.equal(float(0x9a, 0xf7, 0xff, 0xfe), -21.5);
  assert.equal(float(0x05, 0x00, 0x00, 0x02), 500);
  assert.ok(Number.isNaN(float(0xff, 0xff, 0x7f, 0x00)));
  assert.ok(Number.isNaN(float(0x00, 0x00, 0x80, 0x00)));
  assert.equal(float(0xfe, 0xff, 0x7f, 0x00), Infinity);
  assert.equal(float(0x02, 0x00, 0x80, 0x00), -Infinity);
  assert.equal(float(0x66, 0x08), null);
});

test('decodeFrame gives a reason for every frame it cannot decode, and never throws for bytes', () => {
  const good = rules.pdu({ data: flags() });
  const badCrc = rules.crc24(good);
  badCrc[2] ^= 0x80;
  const cases = [
    ['nothing', Buffer.alloc(0), 'length'],
    ['four bytes', Buffer.alloc(4), 'length'],
    ['a Length past the bytes', rules.received(rules.pdu({ data: Buffer.alloc(23) }), 37), 'length'],
    ['a Length past the bytes by one', rules.received(good, 37, { size: good.length + 2 }), 'length'],
    ['a Length too short for AdvA', rules.received(rules.pdu({ length: 5 }).subarray(0, 7), 37), 'length'],
    ['a Length beyond 37', rules.received(rules.pdu({ data: Buffer.alloc(32, 0) }), 37, { size: 48 }), 'length'],
    // The Length is looked at before the CRC and the PDU type.
    ['no room for AdvA and a bad CRC', rules.received(rules.pdu({ length: 3 }).subarray(0, 5), 37, { crc: Buffer.alloc(3) }), 'length'],
    ['a SCAN_REQ beyond 37 with a bad CRC', rules.received(rules.pdu({ type: 3, data: Buffer.alloc(32) }), 37, { size: 48, crc: Buffer.alloc(3) }), 'length'],
    ['a bad CRC', rules.received(good, 37, { crc: badCrc }), 'crc'],
    ['SCAN_REQ', rules.received(rules.pdu({ type: 3, data: Buffer.alloc(6) }), 37), 'pduType'],
    ['CONNECT_IND', rules.received(rules.pdu({ type: 5 }), 37), 'pduType'],
    ['ADV_DIRECT_IND', rules.received(rules.pdu({ type: 1, data: Buffer.alloc(6) }), 37), 'pduType'],
    ['a structure past the data', rules.received(rules.pdu({ data: Buffer.from([0x02, 0x01, 0x06, 0x04, 0x09, 0x61]) }), 37), 'structures'],
  ];
  for (const [what, payload, reason] of cases) {
    assert.deepEqual(decodeFrame(payload, 37), { ok: false, reason }, what);
  }
  assert.equal(decodeFrame(rules.received(good, 37), 38).ok, false);
  // Exactly the frame's bytes are enough; a zero length byte ends the structures.
  assert.equal(decodeFrame(rules.received(good, 37, { size: good.length + 3 }), 37).ok, true);
  const ended = decodeFrame(rules.received(rules.pdu({ data: Buffer.from([0x02, 0x01, 0x06, 0x00, 0x09]) }), 37), 37);
  assert.equal(ended.structures.length, 1);
  assert.equal(ended.data.length, 5);

  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
  for (let i = 0; i < 5000; i += 1) {
    const payload = Buffer.from(Array.from({ length: random() % 300 }, random));
    const result = decodeFrame(payload, random() % 40);
    assert.equal(typeof result.ok, 'boolean');
  }
  // A Uint8Array is accepted, and the caller's bytes are left as they were.
  const payload = advertisingFrames({ address: ADDRESS })[0].payload;
  const copy = Buffer.from(payload);
  assert.equal(decodeFrame(new Uint8Array(payload), 37).ok, true);
  assert.deepEqual(payload, copy);
});

test('decodeFrame refuses arguments of the wrong kind', () => {
  const payload = Buffer.alloc(32);
  for (const [args, pattern] of [
    [['00'.repeat(32), 37], /payload: expected a Buffer, got "0000/],
    [[[1, 2, 3], 37], /payload: expected a Buffer, got an array/],
    [[undefined, 37], /payload: expected a Buffer, got undefined/],
    [[payload.buffer, 37], /payload: expected a Buffer, got an object \(ArrayBuffer\)/],
    [[new Proxy(payload, {}), 37], /payload: expected a Buffer, got a Proxy/],
    [[payload, 40], /channel: expected a channel index from 0 to 39, got 40/],
    [[payload, -1], /got -1/],
    [[payload, 37.5], /got 37.5/],
    [[payload, 80], /channel: rfChannel 80 is advertising channel 39; channels take the channel index 0 to 39/],
    [[payload, '37'], /got "37"/],
    [[payload], /got undefined/],
  ]) {
    throwsCode(() => decodeFrame(...args), 'InvalidArg', pattern);
  }
});

test('encoded frames decode back to what was encoded', () => {
  const name = structure(0x09, text('zk'));
  for (const [options, expected] of [
    [{ data: [battery, temperature, name] }, { battery: 87, temperature: 21.5, name: 'zk', flags: 6 }],
    [{ data: [url], pduType: 'ADV_IND', addressType: 'public' }, { url: 'https://zelk.org/', urlTxPower: -20, pduType: 'ADV_IND', addressType: 'public' }],
  ]) {
    for (const frame of advertisingFrames({ address: ADDRESS, channels: ALL_CHANNELS, ...options })) {
      const decoded = decodeFrame(frame.payload, frame.channel);
      assert.equal(decoded.ok, true);
      assert.equal(decoded.address, ADDRESS);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(decoded[key], value, key);
    }
  }
});

test('randomStaticAddress: the two top bits set, the rest random and neither all zero nor all one', () => {
  const seen = new Set();
  for (let i = 0; i < 2000; i += 1) {
    const address = randomStaticAddress();
    assert.match(address, /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/);
    const bytes = Buffer.from(address.replaceAll(':', ''), 'hex');
    assert.equal(bytes[0] & 0xc0, 0xc0);
    assert.notEqual(address, 'C0:00:00:00:00:00');
    assert.notEqual(address, 'FF:FF:FF:FF:FF:FF');
    seen.add(address);
  }
  assert.equal(seen.size, 2000);
  assert.equal(advertisingFrames({ address: randomStaticAddress() }).length, 3);
});

test('zelk_node/air works in worker threads, each with its own decoder', async () => {
  const { Worker } = require('node:worker_threads');
  const [frame] = advertisingFrames({ address: ADDRESS, data: [battery] });
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { air } = require(workerData.support);
    let decoded = 0;
    for (let i = 0; i < 2000; i += 1) {
      if (air.decodeFrame(Buffer.from(workerData.payload), 37).battery === 87) decoded += 1;
    }
    parentPort.postMessage(decoded);`;
  const results = await Promise.all(
    Array.from({ length: 4 }, () => {
      const worker = new Worker(source, {
        eval: true,
        workerData: { support: require.resolve('./support/addon'), payload: frame.payload },
      });
      return new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
    }),
  );
  assert.deepEqual(results, [2000, 2000, 2000, 2000]);
  assert.equal(decodeFrame(frame.payload, 37).battery, 87);
});
