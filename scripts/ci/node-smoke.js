'use strict';

// A quick check of the addon that runs on every Node.js from 18.0.0 on (plain node, no test
// runner): loads it, uses every class, accessor and method, and feeds every argument every kind
// of bad value. A refused value must throw a plain Error with the argument rule's code (or the
// JavaScript exception that examining it raised) and leave the object as it was; nothing may end
// the process. Exits 0 and prints one line when everything holds.
//
//   node scripts/ci/node-smoke.js [ADDON]
//
// ADDON (or the ZELK_SMOKE_ADDON environment variable) is the binary to check: a zelk_node.node
// file, or a directory that holds one (build/Release, prebuilds/linux-arm64, ...). Without it the
// package itself is loaded, through its loader. When the test build zelk_node_test.node lies next
// to the binary, BlePayload's getters are checked too, on payloads that it makes.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const given = process.argv[2] ?? process.env.ZELK_SMOKE_ADDON;
let addonPath = root;
if (given) {
  const resolved = path.resolve(given);
  addonPath = fs.statSync(resolved).isDirectory() ? path.join(resolved, 'zelk_node.node') : resolved;
}
const zelk = require(addonPath);
const testBuildPath = given ? path.join(path.dirname(addonPath), 'zelk_node_test.node') : undefined;

const { RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload, bleConfig } = zelk;
let checks = 0;
const check = (fn) => {
  fn();
  checks += 1;
};

check(() =>
  assert.deepEqual(Object.keys(zelk), [
    'bleConfig', 'PaLevel', 'DataRate', 'CrcLength', 'FifoState',
    'BatteryService', 'BlePayload', 'RadioConfig', 'TemperatureService', 'UrlService',
  ]),
);
check(() => assert.deepEqual(zelk.PaLevel, { Min: 0, Low: 1, High: 2, Max: 3 }));
check(() => assert.deepEqual(zelk.DataRate, { Mbps1: 0, Mbps2: 1, Kbps250: 2 }));
check(() => assert.deepEqual(zelk.CrcLength, { Disabled: 0, Bit8: 1, Bit16: 2 }));
check(() => assert.deepEqual(zelk.FifoState, { Full: 0, Empty: 1, Occupied: 2 }));

// Every kind of value an argument can be given.
const cyclic = {};
cyclic.self = cyclic;
const trapRefused = new Error('trap refused');
const hostile = new Proxy({}, { get() { throw trapRefused; }, ownKeys() { throw trapRefused; } });
const VALUES = [
  undefined, null, true, false, 0, 7, 200, 255, 256, -1, -129, 3.7, NaN, Infinity, 2 ** 32 + 3,
  5n, Symbol('s'), '', '5', 'https://example.com/', {}, [1, 2, 3], () => {}, cyclic, hostile,
  new Date(0), Buffer.from([1, 2, 3, 4, 5, 6]), Buffer.alloc(0), new Uint8Array([9, 8]),
  new Uint16Array([0x0102, 0x0304]), new Float64Array(1), new DataView(new ArrayBuffer(3)),
  new ArrayBuffer(4),
];

function label(value) {
  if (value === hostile) return 'a Proxy with throwing traps';
  if (value === cyclic) return 'a cyclic object';
  if (typeof value === 'symbol' || typeof value === 'bigint') return `${typeof value} ${String(value)}`;
  const name = value?.constructor?.name;
  return typeof value === 'object' && value !== null ? `${name} ${String(value).slice(0, 20)}` : String(value);
}

const isObjectLike = (value) =>
  (typeof value === 'object' && value !== null) || typeof value === 'function';

// What each argument rule makes of a value: true where it is taken, else what is thrown.
const RULES = {
  u8: (v) => (typeof v !== 'number' ? 'NumberExpected' : (v >>> 0) > 255 ? 'GenericFailure' : true),
  i8: (v) =>
    typeof v !== 'number' ? 'NumberExpected' : (v | 0) < -128 || (v | 0) > 127 ? 'GenericFailure' : true,
  double: (v) => (typeof v === 'number' ? true : 'NumberExpected'),
  bool: () => true,
  enum3: (v) => (typeof v !== 'number' ? 'NumberExpected' : (v | 0) >= 0 && (v | 0) < 3 ? true : 'InvalidArg'),
  enum4: (v) => (typeof v !== 'number' ? 'NumberExpected' : (v | 0) >= 0 && (v | 0) < 4 ? true : 'InvalidArg'),
  string(v) {
    if (typeof v === 'string') return true;
    if (v === cyclic) return { type: TypeError }; // JSON.stringify's own exception
    if (v === hostile) return { same: trapRefused };
    return 'StringExpected';
  },
  bytes(v) {
    if (ArrayBuffer.isView(v)) return true;
    // Only objects, functions and symbols can be held by reference; the rest fail one step earlier.
    return isObjectLike(v) || typeof v === 'symbol'
      ? { code: 'InvalidArg', message: 'Failed to get Buffer pointer and length' }
      : { code: 'InvalidArg', message: 'Failed to create reference from Buffer' };
  },
};

// Every reading of an object, as plain data.
const hex = (buffer) => Buffer.from(buffer).toString('hex');
const PIPES = [0, 1, 2, 3, 4, 5, 6, 7];
function state(object) {
  const read = {};
  let prototype = Object.getPrototypeOf(object);
  for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(prototype))) {
    if (descriptor.get) read[name] = Buffer.isBuffer(object[name]) ? hex(object[name]) : object[name];
  }
  if (object instanceof RadioConfig) {
    read.open = PIPES.map((pipe) => object.isRxPipeEnabled(pipe));
    read.addresses = PIPES.map((pipe) => hex(object.getRxAddress(pipe)));
  }
  return read;
}

function expectRefusal(call, expected, where) {
  let thrown;
  try {
    call();
  } catch (error) {
    thrown = error;
  }
  assert.ok(thrown !== undefined, `${where}: expected a throw`);
  if (expected.same) return assert.equal(thrown, expected.same, where);
  if (expected.type) return assert.ok(thrown instanceof expected.type, `${where}: ${thrown}`);
  assert.equal(thrown.constructor, Error, `${where}: a plain Error, got ${thrown}`);
  assert.equal(thrown.code, expected.code, `${where}: ${thrown.message}`);
  if (expected.message) assert.equal(thrown.message, expected.message, where);
}

// [make, member, rule of each argument (a setter has one), valid arguments]
const MEMBERS = [
  ...['channel', 'payloadLength', 'addressLength', 'autoAck'].map((name) => [RadioConfig, name, ['u8']]),
  [RadioConfig, 'crcLength', ['enum3']],
  [RadioConfig, 'dataRate', ['enum3']],
  [RadioConfig, 'paLevel', ['enum4']],
  ...['lnaEnable', 'dynamicPayloads', 'ackPayloads', 'askNoAck', 'rxDr', 'txDs', 'txDf'].map(
    (name) => [RadioConfig, name, ['bool']],
  ),
  [RadioConfig, 'txAddress', ['bytes']],
  [RadioConfig, 'setAutoRetries()', ['u8', 'u8'], [3, 4]],
  [RadioConfig, 'isRxPipeEnabled()', ['u8'], [1]],
  [RadioConfig, 'closeRxPipe()', ['u8'], [1]],
  [RadioConfig, 'getRxAddress()', ['u8'], [1]],
  [RadioConfig, 'setRxAddress()', ['u8', 'bytes'], [1, Buffer.from([1, 2, 3, 4, 5])]],
  [BatteryService, 'data', ['u8']],
  [TemperatureService, 'data', ['double']],
  [UrlService, 'data', ['string']],
  [UrlService, 'paLevel', ['i8']],
];

for (const [Class, member, rules, valid = []] of MEMBERS) {
  const method = member.endsWith('()') ? member.slice(0, -2) : undefined;
  for (const [position, rule] of rules.entries()) {
    for (const value of VALUES) {
      const object = new Class();
      const before = state(object);
      const args = [...valid];
      args[position] = value;
      const call = method ? () => object[method](...args) : () => { object[member] = value; };
      const verdict = RULES[rule](value);
      const where = `${Class.name}.${member} argument ${position} = ${label(value)}`;
      check(() => {
        if (verdict === true) return call();
        expectRefusal(call, typeof verdict === 'string' ? { code: verdict } : verdict, where);
        assert.deepEqual(state(object), before, `${where}: the object is unchanged`);
      });
    }
  }
}

// A member called on the wrong object is refused before its arguments are read.
const channel = Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'channel');
for (const receiver of [new BatteryService(), {}, RadioConfig.prototype, undefined]) {
  check(() => expectRefusal(() => channel.get.call(receiver), { code: 'InvalidArg' }, 'foreign receiver'));
  check(() => expectRefusal(() => RadioConfig.prototype.setRxAddress.call(receiver, 'x', {}),
    { code: 'InvalidArg' }, 'foreign receiver of a method'));
}
check(() => assert.throws(() => new BlePayload(), Error));

// What the README promises of fresh objects and of a few round trips.
check(() => {
  const radio = new RadioConfig();
  assert.deepEqual([radio.channel, radio.paLevel, radio.autoAck, hex(radio.txAddress)], [76, 3, 63, 'e7e7e7e7e7']);
  radio.channel = 200;
  radio.paLevel = zelk.PaLevel.Low;
  radio.setAutoRetries(3, 10);
  radio.setRxAddress(2, Buffer.from([0xaa]));
  radio.txAddress = new Uint8Array([1, 2, 3]);
  assert.deepEqual([radio.channel, radio.paLevel, radio.autoRetryDelay, radio.autoRetryCount], [125, 1, 3, 10]);
  assert.deepEqual([hex(radio.getRxAddress(2)), hex(radio.txAddress)], ['aac2c2c2c2', '010203e7e7']);
  const ble = bleConfig();
  assert.deepEqual([ble.channel, ble.crcLength, hex(ble.txAddress)], [2, 0, '71917d6be7']);
});
check(() => {
  const battery = new BatteryService();
  battery.data = 87;
  const temperature = new TemperatureService();
  temperature.data = 36.6;
  const url = new UrlService();
  url.data = 'https://www.example.org/';
  assert.deepEqual([hex(battery.buffer), hex(temperature.buffer), hex(url.buffer)],
    ['04160f1857', '071609184b0e00fe', '0e16aafe10e7016578616d706c6501']);
  assert.equal(url.data, 'https://www.example.org/');
});

let payloads = 'not checked (no test build next to the binary)';
if (testBuildPath && fs.existsSync(testBuildPath)) {
  const { makeBlePayload } = require(testBuildPath);
  check(() => {
    const payload = makeBlePayload({
      macAddress: Buffer.from([1, 2, 3, 4, 5, 6]),
      shortName: 'zelk',
      txPower: -25,
      batteryCharge: Buffer.from([0x04, 0x16, 0x0f, 0x18, 0x64]),
    });
    assert.deepEqual([hex(payload.macAddress), payload.shortName, payload.txPower], ['010203040506', 'zelk', -25]);
    assert.equal(payload.batteryCharge.data, 100);
    assert.deepEqual([payload.temperature, payload.url], [null, null]);
  });
  payloads = 'checked';
}

console.log(`node-smoke: ${checks} checks passed on Node.js ${process.version} ${process.arch} ` +
  `(${path.relative(process.cwd(), require.resolve(addonPath)) || addonPath}; BlePayload ${payloads})`);
