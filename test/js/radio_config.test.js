'use strict';

// The RadioConfig class and the bleConfig preset, as JavaScript sees them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');

const { production, productionPath, testing, Status, withFault } = require('./support/addon');
const { MESSAGES } = require('./support/messages');

const { RadioConfig, bleConfig, PaLevel, DataRate, CrcLength } = production;

const MEMBERS = [
  ['ackPayloads', 'accessor'],
  ['addressLength', 'accessor'],
  ['askNoAck', 'accessor'],
  ['autoAck', 'accessor'],
  ['autoRetryCount', 'getter'],
  ['autoRetryDelay', 'getter'],
  ['channel', 'accessor'],
  ['closeRxPipe', 'method'],
  ['crcLength', 'accessor'],
  ['dataRate', 'accessor'],
  ['dynamicPayloads', 'accessor'],
  ['getRxAddress', 'method'],
  ['isRxPipeEnabled', 'method'],
  ['lnaEnable', 'accessor'],
  ['paLevel', 'accessor'],
  ['payloadLength', 'accessor'],
  ['rxDr', 'accessor'],
  ['setAutoRetries', 'method'],
  ['setRxAddress', 'method'],
  ['txAddress', 'accessor'],
  ['txDf', 'accessor'],
  ['txDs', 'accessor'],
];

const DEFAULTS = {
  ackPayloads: false,
  addressLength: 5,
  askNoAck: false,
  autoAck: 63,
  autoRetryCount: 15,
  autoRetryDelay: 5,
  channel: 76,
  crcLength: CrcLength.Bit16,
  dataRate: DataRate.Mbps1,
  dynamicPayloads: false,
  lnaEnable: true,
  paLevel: PaLevel.Max,
  payloadLength: 32,
  rxDr: true,
  txDf: true,
  txDs: true,
};

const unwrapMessage = MESSAGES.unwrap('RadioConfig');
const { u8Range } = MESSAGES;

// Every setting readable without a side effect on the record, for "nothing changed" checks.
function snapshot(config) {
  const settings = Object.fromEntries(Object.keys(DEFAULTS).map((key) => [key, config[key]]));
  const pipes = Array.from({ length: 8 }, (_, pipe) => ({
    open: config.isRxPipeEnabled(pipe),
    address: [...config.getRxAddress(pipe)],
  }));
  return { ...settings, txAddress: [...config.txAddress], pipes };
}

function bytes(buffer) {
  return [...buffer];
}

test('the prototype carries the 22 members in table order, each configurable', () => {
  const { prototype } = RadioConfig;
  assert.equal(RadioConfig.name, 'RadioConfig');
  assert.deepEqual(
    Object.keys(prototype),
    MEMBERS.map(([name]) => name),
  );
  for (const [name, kind] of MEMBERS) {
    const descriptor = Object.getOwnPropertyDescriptor(prototype, name);
    assert.equal(descriptor.enumerable, true, name);
    assert.equal(descriptor.configurable, true, name);
    if (kind === 'method') {
      assert.equal(typeof descriptor.value, 'function', name);
      assert.equal(descriptor.writable, true, name);
    } else {
      assert.equal(typeof descriptor.get, 'function', name);
      assert.equal(typeof descriptor.set, kind === 'accessor' ? 'function' : 'undefined', name);
    }
  }
  assert.equal(prototype.constructor, RadioConfig);
  for (const [name] of MEMBERS) assert.ok(!Object.hasOwn(RadioConfig, name), name);
  const config = new RadioConfig(1, 2, 3);
  assert.deepEqual(Object.keys(config), []);
  assert.equal(config.channel, 76);
});

test('a new instance reads the defaults', () => {
  const config = new RadioConfig();
  for (const [key, value] of Object.entries(DEFAULTS)) assert.equal(config[key], value, key);
  assert.deepEqual(bytes(config.txAddress), [0xe7, 0xe7, 0xe7, 0xe7, 0xe7]);
  assert.deepEqual(bytes(config.getRxAddress(0)), [0xe7, 0xe7, 0xe7, 0xe7, 0xe7]);
  assert.deepEqual(bytes(config.getRxAddress(1)), [0xc2, 0xc2, 0xc2, 0xc2, 0xc2]);
  assert.deepEqual(bytes(config.getRxAddress(2)), [0xc3, 0xc2, 0xc2, 0xc2, 0xc2]);
  assert.deepEqual(bytes(config.getRxAddress(5)), [0xc6, 0xc2, 0xc2, 0xc2, 0xc2]);
  assert.deepEqual(bytes(config.getRxAddress(7)), [0xc8, 0xc2, 0xc2, 0xc2, 0xc2]);
  for (let pipe = 0; pipe <= 8; pipe += 1) assert.equal(config.isRxPipeEnabled(pipe), pipe === 1);
});

test('accessors convert, and the record clamps and couples', () => {
  // [accessor, value assigned, value read back, other settings read afterwards]
  const cases = [
    ['channel', 200, 125],
    ['channel', 3.7, 3],
    ['channel', 0, 0],
    ['payloadLength', 200, 200],
    ['addressLength', 0, 2],
    ['addressLength', 255, 5],
    ['addressLength', 3, 3],
    ['autoAck', 255, 255],
    ['crcLength', CrcLength.Disabled, 0, { rxDr: true, txDs: true, txDf: true }],
    ['crcLength', 1, 1],
    ['paLevel', PaLevel.High, 2, { lnaEnable: true, addressLength: 5 }],
    ['paLevel', 2.9, 2],
    ['paLevel', 2 ** 32 + 1, 1],
    ['dataRate', DataRate.Kbps250, 2],
    ['lnaEnable', 'no', true],
    ['lnaEnable', 0, false, { paLevel: 3 }],
    ['rxDr', 0, false, { txDs: true, txDf: true, crcLength: 2 }],
    ['txDs', '', false],
    ['txDf', null, false],
    ['askNoAck', {}, true],
    ['dynamicPayloads', 1, true, { ackPayloads: false, autoAck: 63 }],
    ['ackPayloads', true, true, { dynamicPayloads: true, autoAck: 255 }],
  ];
  for (const [key, assigned, read, others = {}] of cases) {
    const config = new RadioConfig();
    assert.equal((config[key] = assigned), assigned);
    assert.equal(config[key], read, `${key} = ${String(assigned)}`);
    for (const [other, value] of Object.entries(others)) {
      assert.equal(config[other], value, `${other} after ${key} = ${String(assigned)}`);
    }
  }

  const rates = new RadioConfig();
  rates.dataRate = DataRate.Kbps250;
  rates.dataRate = DataRate.Mbps2;
  assert.equal(rates.dataRate, DataRate.Mbps2);

  const payloads = new RadioConfig();
  payloads.ackPayloads = true;
  payloads.ackPayloads = false;
  assert.equal(payloads.dynamicPayloads, true);
  payloads.ackPayloads = true;
  payloads.dynamicPayloads = false;
  assert.deepEqual([payloads.ackPayloads, payloads.autoAck], [false, 255]);
});

test('retries are set together and read apart; the read-only accessors refuse assignment', () => {
  const config = new RadioConfig();
  assert.equal(config.setAutoRetries(3, 10), undefined);
  assert.deepEqual([config.autoRetryDelay, config.autoRetryCount], [3, 10]);
  config.setAutoRetries(20, 16);
  assert.deepEqual([config.autoRetryDelay, config.autoRetryCount], [15, 15]);
  // This file is strict code, so the host refuses the assignment to a getter-only accessor.
  assert.throws(() => {
    config.autoRetryDelay = 3;
  }, TypeError);
  assert.equal(config.autoRetryDelay, 15);
});

test('addresses: set, read, copied both ways', () => {
  const config = new RadioConfig();
  const given = Buffer.from([1, 2, 3]);
  config.txAddress = given;
  given[0] = 0x99;
  assert.deepEqual(bytes(config.txAddress), [1, 2, 3, 0xe7, 0xe7]);
  assert.deepEqual(bytes(config.getRxAddress(0)), [0xe7, 0xe7, 0xe7, 0xe7, 0xe7]);

  const first = config.txAddress;
  const second = config.txAddress;
  assert.notEqual(first, second);
  first.fill(0);
  assert.deepEqual(bytes(second), [1, 2, 3, 0xe7, 0xe7]);
  assert.deepEqual(bytes(config.txAddress), [1, 2, 3, 0xe7, 0xe7]);

  assert.equal(config.setRxAddress(2, Buffer.from([0xaa])), undefined);
  assert.equal(config.isRxPipeEnabled(2), true);
  assert.deepEqual(bytes(config.getRxAddress(2)), [0xaa, 0xc2, 0xc2, 0xc2, 0xc2]);

  config.setRxAddress(1, Buffer.from([1, 2, 3, 4, 5, 6, 7]));
  assert.deepEqual(bytes(config.getRxAddress(1)), [1, 2, 3, 4, 5]);
  assert.deepEqual(bytes(config.getRxAddress(4)), [0xc5, 2, 3, 4, 5]);

  assert.equal(config.closeRxPipe(2), undefined);
  assert.equal(config.isRxPipeEnabled(2), false);
  assert.deepEqual(bytes(config.getRxAddress(2)), [0xaa, 2, 3, 4, 5]);

  const before = snapshot(config);
  config.setRxAddress(1, Buffer.alloc(0));
  config.setRxAddress(8, Buffer.from([9]));
  config.closeRxPipe(8);
  assert.deepEqual(snapshot(config), before);
  assert.equal(config.isRxPipeEnabled(8), false);

  // A pipe above 7 has no first byte of its own: it repeats the first byte of the previous read.
  config.getRxAddress(0);
  assert.deepEqual(bytes(config.getRxAddress(8)), [0xe7, 2, 3, 4, 5]);
  assert.deepEqual(bytes(new RadioConfig().getRxAddress(9)), [0, 0xc2, 0xc2, 0xc2, 0xc2]);
});

test('failed conversions throw the exact error and change nothing', () => {
  const cases = [
    ['channel = 256', (c) => (c.channel = 256), 'GenericFailure', u8Range],
    ['channel = -1', (c) => (c.channel = -1), 'GenericFailure', u8Range],
    [
      'channel = "5"',
      (c) => (c.channel = '5'),
      'NumberExpected',
      MESSAGES.notConverted('String', 'an unsigned 8-bit integer'),
    ],
    [
      'autoAck = true',
      (c) => (c.autoAck = true),
      'NumberExpected',
      MESSAGES.notConverted('Boolean', 'an unsigned 8-bit integer'),
    ],
    [
      'paLevel = 4',
      (c) => (c.paLevel = 4),
      'InvalidArg',
      'value `4` does not match any variant of enum `PaLevel`',
    ],
    [
      'dataRate = 3',
      (c) => (c.dataRate = 3),
      'InvalidArg',
      'value `3` does not match any variant of enum `DataRate`',
    ],
    [
      'crcLength = -1',
      (c) => (c.crcLength = -1),
      'InvalidArg',
      'value `-1` does not match any variant of enum `CrcLength`',
    ],
    [
      'paLevel = "Max"',
      (c) => (c.paLevel = 'Max'),
      'NumberExpected',
      MESSAGES.notEnum(
        'PaLevel',
        'NumberExpected',
        MESSAGES.notConverted('String', 'a signed 32-bit integer'),
      ),
    ],
    [
      'setAutoRetries(3, -1)',
      (c) => c.setAutoRetries(3, -1),
      'GenericFailure',
      u8Range,
    ],
    [
      'setAutoRetries(3)',
      (c) => c.setAutoRetries(3),
      'NumberExpected',
      MESSAGES.notConverted('Undefined', 'an unsigned 8-bit integer'),
    ],
    [
      'setRxAddress(1, array)',
      (c) => c.setRxAddress(1, [1, 2, 3]),
      'InvalidArg',
      MESSAGES.bufferInfo,
    ],
    [
      'setRxAddress(256, buffer)',
      (c) => c.setRxAddress(256, Buffer.from([1])),
      'GenericFailure',
      u8Range,
    ],
    [
      'txAddress = plain object',
      (c) => (c.txAddress = { length: 5 }),
      'InvalidArg',
      MESSAGES.bufferInfo,
    ],
    [
      'isRxPipeEnabled()',
      (c) => c.isRxPipeEnabled(),
      'NumberExpected',
      MESSAGES.notConverted('Undefined', 'an unsigned 8-bit integer'),
    ],
  ];
  for (const [name, call, code, message] of cases) {
    const config = new RadioConfig();
    config.channel = 9;
    const before = snapshot(config);
    assert.throws(() => call(config), (error) => {
      assert.equal(error.constructor, Error, name);
      assert.equal(error.code, code, name);
      assert.equal(error.message, message, name);
      return true;
    });
    assert.deepEqual(snapshot(config), before, name);
  }
});

test('a receiver that wraps no RadioConfig is refused before the arguments are looked at', () => {
  const { prototype } = RadioConfig;
  const channel = Object.getOwnPropertyDescriptor(prototype, 'channel');
  const txAddress = Object.getOwnPropertyDescriptor(prototype, 'txAddress');
  // The test build's RadioConfig is another class as far as this build's records go.
  const foreign = new testing.RadioConfig();
  for (const receiver of [{}, prototype, Object.create(prototype), foreign, 1, undefined]) {
    for (const call of [
      () => channel.get.call(receiver),
      () => channel.set.call(receiver, 'not even a number'),
      () => txAddress.get.call(receiver),
      () => prototype.setRxAddress.call(receiver, 'x', []),
      () => prototype.getRxAddress.call(receiver, 1),
    ]) {
      assert.throws(call, (error) => {
        assert.equal(error.constructor, Error);
        assert.equal(error.code, 'InvalidArg');
        assert.equal(error.message, unwrapMessage);
        return true;
      });
    }
  }
  assert.equal(foreign.channel, 76);
});

test('calling RadioConfig without new on a wrapped receiver fails to initialize', () => {
  const config = new RadioConfig();
  assert.throws(() => RadioConfig.call(config), {
    code: 'InvalidArg',
    message: MESSAGES.initializeClass('RadioConfig'),
  });
  assert.equal(config.channel, 76);
});

test('a subclass constructs a working RadioConfig, and so does Reflect.construct with another new.target', () => {
  class Mine extends RadioConfig {
    constructor() {
      super();
      this.label = 'mine';
    }

    get doubled() {
      return this.channel * 2;
    }
  }
  const mine = new Mine();
  assert.ok(mine instanceof Mine && mine instanceof RadioConfig);
  assert.equal(mine.label, 'mine');
  assert.equal(mine.channel, 76);
  mine.channel = 10;
  mine.setRxAddress(2, Buffer.from([0xaa]));
  assert.deepEqual([mine.channel, mine.doubled], [10, 20]);
  assert.deepEqual(bytes(mine.getRxAddress(2)), [0xaa, 0xc2, 0xc2, 0xc2, 0xc2]);

  // The instance has Other's prototype, so RadioConfig's members are called on it directly.
  function Other() {}
  const other = Reflect.construct(RadioConfig, [], Other);
  assert.equal(Object.getPrototypeOf(other), Other.prototype);
  const channel = Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'channel');
  assert.equal(channel.get.call(other), 76);
  channel.set.call(other, 33);
  assert.equal(channel.get.call(other), 33);
  RadioConfig.prototype.setAutoRetries.call(other, 2, 3);
  const delay = Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'autoRetryDelay');
  assert.equal(delay.get.call(other), 2);
  assert.deepEqual(bytes(RadioConfig.prototype.getRxAddress.call(other, 1)), [0xc2, 0xc2, 0xc2, 0xc2, 0xc2]);
});

test('instances never share a record', () => {
  const a = new RadioConfig();
  const b = new RadioConfig();
  a.channel = 5;
  a.setRxAddress(0, Buffer.from([1]));
  assert.equal(b.channel, 76);
  assert.deepEqual(bytes(b.getRxAddress(0)), [0xe7, 0xe7, 0xe7, 0xe7, 0xe7]);
});

const PRESET = {
  ...DEFAULTS,
  channel: 2,
  crcLength: CrcLength.Disabled,
  addressLength: 4,
  autoAck: 0,
  autoRetryDelay: 0,
  autoRetryCount: 0,
};

function assertPreset(config) {
  for (const [key, value] of Object.entries(PRESET)) assert.equal(config[key], value, key);
  assert.deepEqual(bytes(config.txAddress), [0x71, 0x91, 0x7d, 0x6b, 0xe7]);
  assert.deepEqual(bytes(config.getRxAddress(1)), [0x71, 0x91, 0x7d, 0x6b, 0xc2]);
  assert.deepEqual(bytes(config.getRxAddress(0)), [0xe7, 0xe7, 0xe7, 0xe7, 0xe7]);
  assert.deepEqual(bytes(config.getRxAddress(2)), [0xc3, 0x91, 0x7d, 0x6b, 0xc2]);
  for (let pipe = 0; pipe < 8; pipe += 1) assert.equal(config.isRxPipeEnabled(pipe), pipe === 1);
}

test('bleConfig gives a fresh preset RadioConfig on every call', () => {
  assert.equal(bleConfig.name, 'bleConfig');
  assert.equal(bleConfig.length, 0);
  const first = bleConfig();
  assert.ok(first instanceof RadioConfig);
  assert.equal(Object.getPrototypeOf(first), RadioConfig.prototype);
  assertPreset(first);

  const second = bleConfig.call({ channel: 9 }, 1, 'x', Buffer.from([1]));
  assert.notEqual(first, second);
  assertPreset(second);
  first.channel = 40;
  assert.equal(second.channel, 2);

  second.crcLength = CrcLength.Bit16;
  assert.deepEqual([second.crcLength, second.rxDr, second.txDs, second.txDf], [2, true, true, true]);
});

test('bleConfig in a worker gives an instance of the worker’s own RadioConfig', async () => {
  const result = await new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const m = require(${JSON.stringify(productionPath)});
       const config = m.bleConfig();
       parentPort.postMessage({ own: config instanceof m.RadioConfig, channel: config.channel });`,
      { eval: true },
    );
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(result, { own: true, channel: 2 });
});

test('failures of native instance creation name the class and leave new RadioConfig() working', () => {
  const qualified = 'radio::config::RadioConfig';
  const cases = [
    ['napi_get_reference_value', MESSAGES.constructorReference(qualified)],
    ['napi_new_instance', MESSAGES.construct(qualified)],
    ['napi_wrap', MESSAGES.wrapNative(qualified)],
  ];
  for (const [name, message] of cases) {
    withFault(testing, name, 1, Status.GenericFailure, () => {
      assert.throws(() => testing.bleConfig(), { code: 'GenericFailure', message }, name);
    });
    const config = new testing.RadioConfig();
    assert.equal(config.channel, 76, `after ${name}`);
    assert.equal(testing.bleConfig().channel, 2, `after ${name}`);
  }
});

test('a failing constructor wrap is reported with the class name', () => {
  withFault(testing, 'napi_wrap', 1, Status.GenericFailure, () => {
    assert.throws(() => new testing.RadioConfig(), {
      code: 'GenericFailure',
      message: MESSAGES.initializeClass('RadioConfig'),
    });
  });
});
