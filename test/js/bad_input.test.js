'use strict';

// Every constructor, setter and method of the five classes against a wide range of JavaScript
// values. Each call either converts the value by its argument's rule and has the effect that the
// record gives it, or throws an Error with the rule's code and leaves every getter as it was.
const test = require('node:test');
const assert = require('node:assert/strict');

const { production } = require('./support/addon');
const { MESSAGES } = require('./support/messages');

const {
  RadioConfig,
  BatteryService,
  TemperatureService,
  UrlService,
  BlePayload,
  bleConfig,
  CrcLength,
  PaLevel,
  DataRate,
} = production;

const detached = new ArrayBuffer(8);
structuredClone(detached, { transfer: [detached] });
const cyclic = { name: 'loop' };
cyclic.self = cyclic;
const toJsonFailure = new Error('toJSON refused');
const throwingToJson = {
  toJSON() {
    throw toJsonFailure;
  },
};
const hostile = new Proxy(
  {},
  Object.fromEntries(
    ['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'defineProperty'].map(
      (trap) => [
        trap,
        () => {
          throw new Error(`${trap} trap refused`);
        },
      ],
    ),
  ),
);
const megabyte = 'x'.repeat(1 << 20);

// [label, value, what `data` of a UrlService reads after the value is written, for strings]
const VALUES = [
  ['undefined', undefined],
  ['null', null],
  ['true', true],
  ['false', false],
  ['0', 0],
  ['-0', -0],
  ['fraction 3.7', 3.7],
  ['negative fraction -0.5', -0.5],
  ['NaN', NaN],
  ['Infinity', Infinity],
  ['-Infinity', -Infinity],
  ['2^32 + 7', 2 ** 32 + 7],
  ['-1', -1],
  ['-129', -129],
  ['BigInt', 5n],
  ['Symbol', Symbol('s')],
  ['empty string', '', ''],
  ['numeric string', '42', '42'],
  ['non-ASCII string', 'é.com/ü', 'é.com/ü'],
  // UTF-8 conversion turns a lone surrogate into U+FFFD, whose low byte FD is ý.
  ['lone surrogate', '\uD800', '\u00FD'],
  ['megabyte string', megabyte, 'x'.repeat(12)],
  ['plain object', { a: 1 }],
  ['cyclic object', cyclic],
  ['object with throwing toJSON', throwingToJson],
  ['Proxy with throwing traps', hostile],
  ['array', [1, 2, 3]],
  ['named function', function named() {}],
  ['anonymous function', (() => function () {})()],
  ['arrow function', () => {}],
  ['Buffer', Buffer.from([0x11, 0x22, 0x33])],
  ['Uint8Array', new Uint8Array([0x44, 0x55])],
  ['ArrayBuffer', new Uint8Array([1, 2]).buffer],
  ['DataView', new DataView(new Uint8Array([0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb]).buffer)],
  ['detached ArrayBuffer', detached],
  ['Date', new Date(0)],
  ['RegExp', /x/g],
  ['Error', new Error('an error as a value')],
];

// The number-reading rules of the host: fraction toward zero, non-finite 0, modulo 2^32.
const asUint32 = (value) => value >>> 0;
const asInt32 = (value) => value | 0;

const numberExpected = { code: 'NumberExpected' };

// What each argument type makes of a value: { value } when it converts, { error } when it throws.
// `error` is either { code } of a module error or { same: exception } for an exception rethrown.
const RULES = {
  u8(value) {
    if (typeof value !== 'number') return { error: numberExpected };
    const read = asUint32(value);
    return read > 255 ? { error: { code: 'GenericFailure' } } : { value: read };
  },
  i8(value) {
    if (typeof value !== 'number') return { error: numberExpected };
    const read = asInt32(value);
    return read < -128 || read > 127 ? { error: { code: 'GenericFailure' } } : { value: read };
  },
  double(value) {
    return typeof value === 'number' ? { value } : { error: numberExpected };
  },
  bool(value) {
    return { value: Boolean(value) };
  },
  enumOf(count) {
    return (value) => {
      if (typeof value !== 'number') return { error: numberExpected };
      const read = asInt32(value);
      return read >= 0 && read < count ? { value: read } : { error: { code: 'InvalidArg' } };
    };
  },
  string(value) {
    if (typeof value === 'string') return { value };
    // Describing an object runs JSON.stringify, whose exception is what the caller sees.
    if (value === cyclic) return { error: { type: TypeError } };
    if (value === hostile) return { error: { messageOf: 'get trap refused' } };
    if (value === throwingToJson) return { error: { same: toJsonFailure } };
    return { error: { code: 'StringExpected' } };
  },
  bytes(value) {
    if (ArrayBuffer.isView(value)) {
      return {
        value: Buffer.from(value.buffer, value.byteOffset, value.byteLength),
      };
    }
    // Only objects, functions and symbols can be referenced; the rest fail one step earlier.
    const referable =
      (typeof value === 'object' && value !== null) ||
      typeof value === 'function' ||
      typeof value === 'symbol';
    return {
      error: {
        code: 'InvalidArg',
        message: referable ? MESSAGES.bufferInfo : MESSAGES.bufferReference,
      },
    };
  },
};

const hex = (buffer) => Buffer.from(buffer).toString('hex');

// Every reading of an object, as plain data.
const SNAPSHOTS = {
  RadioConfig(config) {
    const pipes = [0, 1, 2, 3, 4, 5, 6, 7];
    return {
      ...Object.fromEntries(
        [
          'ackPayloads',
          'addressLength',
          'askNoAck',
          'autoAck',
          'autoRetryCount',
          'autoRetryDelay',
          'channel',
          'crcLength',
          'dataRate',
          'dynamicPayloads',
          'lnaEnable',
          'paLevel',
          'payloadLength',
          'rxDr',
          'txDf',
          'txDs',
        ].map((name) => [name, config[name]]),
      ),
      txAddress: hex(config.txAddress),
      open: pipes.map((pipe) => config.isRxPipeEnabled(pipe)),
      addresses: pipes.map((pipe) => hex(config.getRxAddress(pipe))),
    };
  },
  BatteryService: (service) => ({ data: service.data, buffer: hex(service.buffer) }),
  TemperatureService: (service) => ({ data: service.data, buffer: hex(service.buffer) }),
  UrlService: (service) => ({
    data: service.data,
    paLevel: service.paLevel,
    buffer: hex(service.buffer),
  }),
};

// A radio configuration away from the defaults, so a write of the default would show.
function nonDefaultRadio() {
  const config = new RadioConfig();
  config.channel = 9;
  config.payloadLength = 17;
  config.addressLength = 3;
  config.autoAck = 0x15;
  config.crcLength = CrcLength.Bit8;
  config.paLevel = PaLevel.Low;
  config.dataRate = DataRate.Kbps250;
  config.askNoAck = true;
  config.rxDr = false;
  config.setAutoRetries(7, 9);
  config.txAddress = Buffer.from([1, 2, 3, 4, 5]);
  config.setRxAddress(3, Buffer.from([0xd3]));
  return config;
}

function nonDefaultUrl() {
  const service = new UrlService();
  service.data = 'https://example.org/';
  service.paLevel = -40;
  return service;
}

function nonDefaultTemperature() {
  const service = new TemperatureService();
  service.data = 21.5;
  return service;
}

function nonDefaultBattery() {
  const service = new BatteryService();
  service.data = 42;
  return service;
}

// The single-precision temperature encoding, worked with Math.fround: what the service reads
// after `celsius` is written.
function temperatureAfter(celsius) {
  const product = Math.fround(Math.fround(celsius) * 100);
  let saturated = 0;
  if (product >= 2 ** 32) saturated = 0xffffffff;
  else if (product >= 1) saturated = Math.trunc(product);
  const mantissa = saturated % 2 ** 24;
  const stored = Buffer.alloc(3);
  stored.writeUIntLE(mantissa, 0, 3);
  return { data: Math.fround(mantissa / 100), buffer: `07160918${hex(stored)}fe` };
}

// Marks a reading that the effect does not predict; it is left out of the comparison.
const ANY = Symbol('any');
function withoutUnpredicted(expected, actual) {
  const kept = { ...actual };
  for (const [key, value] of Object.entries(expected)) if (value === ANY) delete kept[key];
  return [Object.fromEntries(Object.entries(expected).filter(([, value]) => value !== ANY)), kept];
}

const bool = RULES.bool;
const u8 = RULES.u8;

// Setters: [class, make, property, rule, what the snapshot reads after a converted write]
const SETTERS = [
  ['RadioConfig', nonDefaultRadio, 'channel', u8, (v) => ({ channel: Math.min(v, 125) })],
  ['RadioConfig', nonDefaultRadio, 'payloadLength', u8, (v) => ({ payloadLength: v })],
  [
    'RadioConfig',
    nonDefaultRadio,
    'addressLength',
    u8,
    (v) => ({ addressLength: Math.min(Math.max(v, 2), 5) }),
  ],
  ['RadioConfig', nonDefaultRadio, 'autoAck', u8, (v) => ({ autoAck: v })],
  ['RadioConfig', nonDefaultRadio, 'crcLength', RULES.enumOf(3), (v) => ({ crcLength: v })],
  ['RadioConfig', nonDefaultRadio, 'paLevel', RULES.enumOf(4), (v) => ({ paLevel: v })],
  ['RadioConfig', nonDefaultRadio, 'dataRate', RULES.enumOf(3), (v) => ({ dataRate: v })],
  ['RadioConfig', nonDefaultRadio, 'lnaEnable', bool, (v) => ({ lnaEnable: v })],
  [
    'RadioConfig',
    nonDefaultRadio,
    'dynamicPayloads',
    bool,
    (v) => (v ? { dynamicPayloads: true } : { dynamicPayloads: false, ackPayloads: false }),
  ],
  [
    'RadioConfig',
    nonDefaultRadio,
    'ackPayloads',
    bool,
    (v) => (v ? { ackPayloads: true, dynamicPayloads: true, autoAck: 255 } : { ackPayloads: false }),
  ],
  ['RadioConfig', nonDefaultRadio, 'askNoAck', bool, (v) => ({ askNoAck: v })],
  ['RadioConfig', nonDefaultRadio, 'rxDr', bool, (v) => ({ rxDr: v })],
  ['RadioConfig', nonDefaultRadio, 'txDs', bool, (v) => ({ txDs: v })],
  ['RadioConfig', nonDefaultRadio, 'txDf', bool, (v) => ({ txDf: v })],
  [
    'RadioConfig',
    nonDefaultRadio,
    'txAddress',
    RULES.bytes,
    (v, before) => {
      const address = Buffer.from(before.txAddress, 'hex');
      v.copy(address, 0, 0, Math.min(v.length, 5));
      return { txAddress: hex(address) };
    },
  ],
  [
    'BatteryService',
    nonDefaultBattery,
    'data',
    u8,
    (v) => ({ data: v, buffer: `04160f18${hex([v])}` }),
  ],
  [
    'TemperatureService',
    nonDefaultTemperature,
    'data',
    RULES.double,
    temperatureAfter,
  ],
  [
    'UrlService',
    nonDefaultUrl,
    'data',
    RULES.string,
    // The compressed bytes are the native tests' business; here the text must come back.
    (v) => ({ data: VALUES.find(([, value]) => value === v)[2], buffer: ANY }),
  ],
  [
    'UrlService',
    nonDefaultUrl,
    'paLevel',
    RULES.i8,
    (v, before) => {
      const buffer = Buffer.from(before.buffer, 'hex');
      buffer.writeInt8(v, 5);
      return { paLevel: v, buffer: hex(buffer) };
    },
  ],
];

const AA = Buffer.from([0xaa]);
// Methods: [name, arguments around the value, rule, what follows from a converted value]
// `result` checks what the call gives; `effect` what the snapshot reads afterwards.
const METHODS = [
  [
    'setAutoRetries(value, 3)',
    (v) => config('setAutoRetries', v, 3),
    u8,
    { effect: (v) => ({ autoRetryDelay: Math.min(v, 15), autoRetryCount: 3 }) },
  ],
  [
    'setAutoRetries(3, value)',
    (v) => config('setAutoRetries', 3, v),
    u8,
    { effect: (v) => ({ autoRetryDelay: 3, autoRetryCount: Math.min(v, 15) }) },
  ],
  [
    'isRxPipeEnabled(value)',
    (v) => config('isRxPipeEnabled', v),
    u8,
    { result: (v, before) => (v <= 7 ? before.open[v] : false) },
  ],
  [
    'closeRxPipe(value)',
    (v) => config('closeRxPipe', v),
    u8,
    { effect: (v, before) => ({ open: before.open.map((open, pipe) => open && pipe !== v) }) },
  ],
  [
    'getRxAddress(value)',
    (v) => config('getRxAddress', v),
    u8,
    { result: (v, before) => (v <= 7 ? before.addresses[v] : undefined) },
  ],
  [
    'setRxAddress(value, AA)',
    (v) => config('setRxAddress', v, AA),
    u8,
    {
      effect: (v, before) =>
        v > 7
          ? {}
          : {
              open: before.open.map((open, pipe) => open || pipe === v),
              addresses: expectedAddresses(before.addresses, v, AA),
            },
    },
  ],
  [
    'setRxAddress(1, value)',
    (v) => config('setRxAddress', 1, v),
    RULES.bytes,
    {
      effect: (v, before) =>
        v.length === 0
          ? {}
          : {
              open: before.open.map((open, pipe) => open || pipe === 1),
              addresses: expectedAddresses(before.addresses, 1, v),
            },
    },
  ],
];

// A method call on a fresh non-default RadioConfig: gives [object, () => result].
function config(method, ...args) {
  const object = nonDefaultRadio();
  return [object, () => object[method](...args)];
}

// Receive addresses after setting `bytes` for `pipe`; pipes 2 to 7 share pipe 1's last four.
function expectedAddresses(addresses, pipe, bytes) {
  const result = addresses.map((address) => Buffer.from(address, 'hex'));
  if (pipe <= 1) {
    bytes.copy(result[pipe], 0, 0, Math.min(bytes.length, 5));
    if (pipe === 1) for (let other = 2; other <= 7; other++) result[1].copy(result[other], 1, 1);
  } else {
    result[pipe][0] = bytes[0];
  }
  return result.map(hex);
}

function assertThrowsAsRuled(call, expected, label) {
  let thrown;
  try {
    call();
  } catch (error) {
    thrown = error;
  }
  assert.ok(thrown !== undefined, `${label}: expected a throw`);
  assert.ok(thrown instanceof Error, `${label}: thrown value is an Error`);
  if (expected.same) return assert.equal(thrown, expected.same, label);
  if (expected.type) return assert.ok(thrown instanceof expected.type, label);
  if (expected.messageOf) return assert.equal(thrown.message, expected.messageOf, label);
  assert.equal(thrown.name, 'Error', `${label}: a plain Error`);
  assert.ok(Object.hasOwn(thrown, 'code'), `${label}: has its own code`);
  assert.equal(thrown.code, expected.code, label);
  if (expected.message) assert.equal(thrown.message, expected.message, label);
}

let matrixSize = 0;

test('setters convert by their argument rule or throw and leave every getter unchanged', () => {
  for (const [className, make, property, rule, effect] of SETTERS) {
    for (const [label, value] of VALUES) {
      const name = `${className}.${property} = ${label}`;
      const object = make();
      const before = SNAPSHOTS[className](object);
      const outcome = rule(value);
      matrixSize += 1;
      if (outcome.error) {
        assertThrowsAsRuled(() => (object[property] = value), outcome.error, name);
        assert.deepEqual(SNAPSHOTS[className](object), before, `${name}: unchanged`);
      } else {
        object[property] = value;
        const [expected, actual] = withoutUnpredicted(
          { ...before, ...effect(outcome.value, before) },
          SNAPSHOTS[className](object),
        );
        assert.deepEqual(actual, expected, name);
      }
    }
  }
});

test('methods convert each argument by its rule or throw and leave every getter unchanged', () => {
  for (const [method, prepare, rule, { result, effect }] of METHODS) {
    for (const [label, value] of VALUES) {
      const name = `RadioConfig.${method.replace('value', label)}`;
      const [object, call] = prepare(value);
      const before = SNAPSHOTS.RadioConfig(object);
      const outcome = rule(value);
      matrixSize += 1;
      if (outcome.error) {
        assertThrowsAsRuled(call, outcome.error, name);
        assert.deepEqual(SNAPSHOTS.RadioConfig(object), before, `${name}: unchanged`);
        continue;
      }
      const given = call();
      if (result) {
        const expected = result(outcome.value, before);
        if (expected === undefined) assert.equal(given.length, 5, name);
        else assert.deepEqual(Buffer.isBuffer(given) ? hex(given) : given, expected, name);
      } else {
        assert.equal(given, undefined, name);
      }
      const expectedAfter = { ...before, ...(effect ? effect(outcome.value, before) : {}) };
      assert.deepEqual(SNAPSHOTS.RadioConfig(object), expectedAfter, name);
    }
  }
});

test('constructors and bleConfig ignore every argument; BlePayload refuses all', () => {
  const defaults = {
    RadioConfig: SNAPSHOTS.RadioConfig(new RadioConfig()),
    BatteryService: SNAPSHOTS.BatteryService(new BatteryService()),
    TemperatureService: SNAPSHOTS.TemperatureService(new TemperatureService()),
    UrlService: SNAPSHOTS.UrlService(new UrlService()),
  };
  const preset = SNAPSHOTS.RadioConfig(bleConfig());
  const classes = { RadioConfig, BatteryService, TemperatureService, UrlService };
  for (const [label, value] of VALUES) {
    for (const [name, Class] of Object.entries(classes)) {
      matrixSize += 1;
      assert.deepEqual(SNAPSHOTS[name](new Class(value, value)), defaults[name], `${name}(${label})`);
    }
    matrixSize += 1;
    assert.deepEqual(SNAPSHOTS.RadioConfig(bleConfig(value)), preset, `bleConfig(${label})`);
    matrixSize += 1;
    assert.throws(
      () => new BlePayload(value),
      (error) =>
        error instanceof Error &&
        error.message === MESSAGES.noConstructor &&
        error.code === undefined,
      `BlePayload(${label})`,
    );
  }
});

test.after(() => {
  console.log(
    `bad-input matrix: ${matrixSize} cases (${VALUES.length} values; ${SETTERS.length} setters, ` +
      `${METHODS.length} method argument positions, 4 constructors, bleConfig, BlePayload)`,
  );
});
