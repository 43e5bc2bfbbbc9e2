'use strict';

// The BLE service classes and the read-only payload: shapes, the byte encodings, the errors, and
// the copies that payload getters hand out.
const test = require('node:test');
const assert = require('node:assert/strict');

const { production, testing, Status, withFault } = require('./support/addon');
const { MESSAGES } = require('./support/messages');
const { readCaseTable, caseNumber, caseBytes } = require('./support/cases');

const { BatteryService, TemperatureService, UrlService, BlePayload } = production;

const hex = (buffer) => buffer.toString('hex').toUpperCase().match(/../g).join(' ');
const bytes = (text) => Buffer.from(text.replace(/ /g, ''), 'hex');
const { u8Range, i8Range } = MESSAGES;

function withUrl(url) {
  const service = new UrlService();
  service.data = url;
  return service;
}

test('each class has its accessors in list order, enumerable and configurable', () => {
  for (const [Class, members] of [
    [BatteryService, { buffer: 'get', data: 'get/set' }],
    [TemperatureService, { buffer: 'get', data: 'get/set' }],
    [UrlService, { buffer: 'get', data: 'get/set', paLevel: 'get/set' }],
    [
      BlePayload,
      {
        batteryCharge: 'get',
        macAddress: 'get',
        shortName: 'get',
        temperature: 'get',
        txPower: 'get',
        url: 'get',
      },
    ],
  ]) {
    const { prototype } = Class;
    assert.deepEqual(
      Object.getOwnPropertyNames(prototype).filter((name) => name !== 'constructor'),
      Object.keys(members),
      Class.name,
    );
    assert.deepEqual(Object.keys(prototype), Object.keys(members), `${Class.name}: enumerable`);
    for (const [name, kind] of Object.entries(members)) {
      const descriptor = Object.getOwnPropertyDescriptor(prototype, name);
      assert.equal(typeof descriptor.get, 'function', `${Class.name}.${name}`);
      assert.equal(typeof descriptor.set, kind === 'get' ? 'undefined' : 'function');
      assert.equal(descriptor.configurable, true);
    }
    for (const name of Object.keys(members)) assert.equal(Object.hasOwn(Class, name), false);
  }
});

test('constructors ignore their arguments and start from the empty records', () => {
  const battery = new BatteryService(80);
  assert.equal(hex(battery.buffer), '04 16 0F 18 00');
  assert.equal(battery.data, 0);
  const temperature = new TemperatureService(21.5);
  assert.equal(hex(temperature.buffer), '07 16 09 18 00 00 00 FE');
  assert.equal(temperature.data, 0);
  const url = new UrlService('https://example.com');
  assert.equal(hex(url.buffer), '00');
  assert.equal(url.data, '');
  assert.equal(url.paLevel, -25);
});

test('battery level is stored unchanged, read as Node-API reads unsigned numbers', () => {
  const battery = new BatteryService();
  for (const [input, stored] of [
    [100, 100],
    [255, 255],
    [99.9, 99],
    [NaN, 0],
    [2 ** 32 + 7, 7],
  ]) {
    battery.data = input;
    assert.equal(battery.data, stored, String(input));
    assert.deepEqual(battery.buffer, Buffer.from([0x04, 0x16, 0x0f, 0x18, stored]));
  }
  battery.data = 42;
  for (const input of [256, -1]) {
    assert.throws(() => (battery.data = input), { code: 'GenericFailure', message: u8Range });
  }
  assert.throws(() => (battery.data = '7'), {
    code: 'NumberExpected',
    message: MESSAGES.notConverted('String', 'an unsigned 8-bit integer'),
  });
  assert.equal(battery.data, 42);
});

test('temperature follows single-precision arithmetic with truncation and saturation', () => {
  const temperature = new TemperatureService();
  // test/cases/temperature.txt: the number written, bytes 4 to 7, the number read back.
  for (const [input, stored, reads] of readCaseTable('temperature').map((row) => [
    caseNumber(row[0]),
    caseBytes(row.slice(1, -1)),
    caseNumber(row.at(-1)),
  ])) {
    temperature.data = 21.3; // every row overwrites all three mantissa bytes
    temperature.data = input;
    assert.equal(hex(temperature.buffer), `07 16 09 18 ${stored}`, String(input));
    assert.ok(Object.is(temperature.data, reads), `${input} reads ${temperature.data}`);
  }
  temperature.data = 21.3;
  assert.equal(temperature.data, 21.299999237060547);
  assert.throws(() => (temperature.data = '25'), {
    code: 'NumberExpected',
    message: MESSAGES.notConverted('String', 'a double'),
  });
  assert.equal(temperature.data, 21.299999237060547);
});

test('URLs are compressed into at most 18 bytes and read back', () => {
  // test/cases/url.txt: the URL written, the structure, the URL read back.
  for (const row of readCaseTable('url')) {
    const [url, reads] = [row[0], row.at(-1)];
    const structure = caseBytes(row.slice(1, -1));
    const service = withUrl(url);
    assert.equal(hex(service.buffer), structure, url);
    assert.equal(service.data, reads, url);
  }
});

test('a shorter URL shortens the structure, and paLevel and data leave each other alone', () => {
  const service = withUrl('https://www.example.org/');
  service.paLevel = 4;
  service.data = 'abc.info';
  assert.equal(hex(service.buffer), '09 16 AA FE 10 04 61 62 63 0B');
  assert.equal(service.data, 'abc.info');
  assert.equal(service.paLevel, 4);

  for (const [input, stored] of [
    [127, 0x7f],
    [-128, 0x80],
    [127.9, 0x7f],
    [-25, 0xe7],
  ]) {
    service.paLevel = input;
    assert.equal(service.buffer[5], stored, String(input));
    assert.equal(hex(service.buffer.subarray(6)), '61 62 63 0B');
    assert.equal(service.buffer[0], 9);
  }
  for (const input of [128, -129]) {
    assert.throws(() => (service.paLevel = input), { code: 'GenericFailure', message: i8Range });
  }
  assert.throws(() => (service.paLevel = 'high'), {
    code: 'NumberExpected',
    message: MESSAGES.notConverted('String', 'a signed 8-bit integer'),
  });
  for (const [value, description] of [
    [42, 'Number 42 '],
    [undefined, 'Undefined'],
  ]) {
    assert.throws(() => (service.data = value), {
      code: 'StringExpected',
      message: MESSAGES.notString(description),
    });
  }
  assert.equal(hex(service.buffer), '09 16 AA FE 10 E7 61 62 63 0B');
});

test('buffers are snapshots', () => {
  for (const [service, change] of [
    [new BatteryService(), (s) => (s.data = 9)],
    [new TemperatureService(), (s) => (s.data = 9)],
    [withUrl('abc'), (s) => (s.data = 'xyz')],
  ]) {
    const first = service.buffer;
    const before = Buffer.from(first);
    first.fill(0x55);
    assert.deepEqual(service.buffer, before);
    assert.notEqual(service.buffer, service.buffer);
    change(service);
    assert.notDeepEqual(service.buffer, before);
    assert.ok(first.every((byte) => byte === 0x55));
  }
});

test('accessors refuse a receiver that is not their own class before reading arguments', () => {
  const others = {
    BatteryService: new TemperatureService(),
    TemperatureService: new UrlService(),
    UrlService: new BatteryService(),
    BlePayload: new UrlService(),
  };
  for (const Class of [BatteryService, TemperatureService, UrlService, BlePayload]) {
    for (const name of Object.keys(Class.prototype)) {
      const { get, set } = Object.getOwnPropertyDescriptor(Class.prototype, name);
      for (const receiver of [Class.prototype, {}, others[Class.name], 5]) {
        const expected = { code: 'InvalidArg', message: MESSAGES.unwrap(Class.name) };
        assert.throws(() => get.call(receiver), expected, `${Class.name}.${name}`);
        if (set) assert.throws(() => set.call(receiver, 'not a value'), expected);
      }
    }
  }
});

test('BlePayload cannot be made from JavaScript', () => {
  const refused = (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, MESSAGES.noConstructor);
    assert.equal(error.code, undefined);
    return true;
  };
  class Mine extends BlePayload {}
  function Other() {}
  for (const make of [
    () => new BlePayload(),
    () => BlePayload(),
    () => new Mine(),
    () => Reflect.construct(BlePayload, [], Other),
  ]) {
    assert.throws(make, refused);
  }
  // Not even when the host's error maker fails: the refusal is then made by hand, and no empty
  // instance gets out.
  for (const status of [Status.InvalidArg, Status.GenericFailure]) {
    withFault(testing, 'napi_throw_error', 1, status, () => {
      assert.throws(() => new testing.BlePayload(), refused);
    });
  }
});

test('a payload gives null for absent fields and the address as a Buffer', () => {
  for (const macAddress of [bytes('AA BB CC DD EE FF'), Buffer.alloc(0)]) {
    const payload = testing.makeBlePayload({ macAddress, shortName: undefined });
    assert.ok(payload instanceof testing.BlePayload);
    assert.deepEqual(payload.macAddress, macAddress);
    for (const name of ['shortName', 'txPower', 'batteryCharge', 'temperature', 'url']) {
      assert.equal(payload[name], null, name);
    }
  }
});

test('a payload hands out fresh service instances around copies of its records', () => {
  const mac = bytes('01 02 03 04 05 06');
  // The three bytes after the structure are leftovers that `buffer` must not show.
  const url = Buffer.concat([
    bytes('0E 16 AA FE 10 E7 01 65 78 61 6D 70 6C 65 01'),
    Buffer.alloc(3, 0x77),
  ]);
  const payload = testing.makeBlePayload({
    macAddress: mac,
    shortName: 'zelk \u00e9',
    txPower: Buffer.from([0xe7]).readInt8(0),
    batteryCharge: bytes('04 16 0F 18 64'),
    temperature: bytes('07 16 09 18 F6 09 00 FE'),
    url,
  });
  mac.fill(0); // the payload keeps its own copy
  assert.equal(hex(payload.macAddress), '01 02 03 04 05 06');
  assert.notEqual(payload.macAddress, payload.macAddress);
  assert.equal(payload.shortName, 'zelk \u00e9');
  assert.equal(payload.txPower, -25);

  const battery = payload.batteryCharge;
  assert.ok(battery instanceof testing.BatteryService);
  assert.equal(battery.data, 100);
  battery.data = 5;
  assert.equal(payload.batteryCharge.data, 100);

  const temperature = payload.temperature;
  assert.ok(temperature instanceof testing.TemperatureService);
  assert.equal(temperature.data, 25.5);
  temperature.data = 1;
  assert.equal(payload.temperature.data, 25.5);

  const first = payload.url;
  const second = payload.url;
  assert.ok(first instanceof testing.UrlService);
  assert.notEqual(first, second);
  assert.deepEqual(first.buffer, url.subarray(0, 15));
  assert.equal(first.data, 'https://www.example.org/');
  first.data = 'abc';
  first.paLevel = 0;
  assert.equal(second.data, 'https://www.example.org/');
  assert.deepEqual(payload.url.buffer, url.subarray(0, 15));
  assert.equal(payload.url.paLevel, -25);
});

test('a URL record with a length byte outside 5..17 reads within its 18 bytes', () => {
  const tail = '01 61 62 63 64 65 66 67 68 69 6A 6B';
  for (const [length, structure, reads] of [
    [0xff, `FF 16 AA FE 10 E7 ${tail}`, 'https://www.abcdefghijk'],
    [18, `12 16 AA FE 10 E7 ${tail}`, 'https://www.abcdefghijk'],
    [3, '03 16 AA FE', ''],
    [5, '05 16 AA FE 10 E7', ''],
  ]) {
    const record = bytes(`00 16 AA FE 10 E7 ${tail}`);
    record[0] = length;
    const { url } = testing.makeBlePayload({ url: record });
    assert.equal(hex(url.buffer), structure, String(length));
    assert.equal(url.data, reads, String(length));
  }
});

test('makeBlePayload refuses fields of the wrong type or length', () => {
  for (const [fields, code, message] of [
    [
      { batteryCharge: Buffer.alloc(4) },
      'InvalidArg',
      'The payload field `batteryCharge` must be a Buffer of 5 bytes, not 4',
    ],
    [
      { url: Buffer.alloc(17) },
      'InvalidArg',
      'The payload field `url` must be a Buffer of 18 bytes, not 17',
    ],
    [{ temperature: {} }, 'InvalidArg', MESSAGES.bufferInfo],
    [{ txPower: 200 }, 'GenericFailure', i8Range],
    [{ shortName: 7 }, 'StringExpected', /Number 7/],
    [5, 'ObjectExpected', /object of fields/],
  ]) {
    assert.throws(() => testing.makeBlePayload(fields), { code, message });
  }
});

test('a failed instance creation in a payload getter names the qualified class', () => {
  const payload = testing.makeBlePayload({ url: Buffer.alloc(18) });
  withFault(testing, 'napi_new_instance', 1, Status.GenericFailure, () => {
    assert.throws(() => payload.url, {
      code: 'GenericFailure',
      message: MESSAGES.construct('fake_ble::services::UrlService'),
    });
  });
  assert.ok(payload.url instanceof testing.UrlService);
});
