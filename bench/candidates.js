'use strict';

// What the benchmark measures: every constructor, accessor (get and set apart) and method of the
// five classes and bleConfig(), each as a pair of a member and its control. A side is source text
// that the harness compiles into a loop of its own (one per side, so that the two never share an
// inline cache): `setup` runs once with the module as `m` and Buffer as `B`, `body` runs per
// iteration with the counter `i`, and what it adds to `acc` keeps its results live.

const URL_A = 'https://www.example.org/';
const URL_B = 'http://example.com';

// A full payload and an empty one, as makeBlePayload takes them.
const PAYLOAD_OPTIONS = `{
  macAddress: B.from([0xc0, 0x11, 0x22, 0x33, 0x44, 0x55]),
  shortName: 'zelk',
  txPower: -25,
  batteryCharge: B.from([0x04, 0x16, 0x0f, 0x18, 0x64]),
  temperature: B.from([0x07, 0x16, 0x09, 0x18, 0xf6, 0x09, 0x00, 0xfe]),
  url: B.concat([B.from('0e16aafe10e7016578616d706c6501', 'hex'), B.alloc(3)]),
}`;
const PAYLOAD_FULL = `m.makeBlePayload(${PAYLOAD_OPTIONS})`;
const PAYLOAD_EMPTY =
  'm.makeBlePayload({ macAddress: B.from([0xc0, 0x11, 0x22, 0x33, 0x44, 0x55]) })';

// How a result is kept live, by its kind.
const use = {
  number: (e) => `acc += ${e};`,
  bool: (e) => `acc += ${e} ? 1 : 0;`,
  bytes: (e) => `acc += ${e}.length;`,
  string: (e) => `acc += ${e}.length;`,
  object: (e) => `acc += ${e} === null ? 0 : 1;`,
  none: (e) => `${e};`,
};

// What a side needs from its module before it can run.
function hasAccessor(cls, name, part) {
  return (m) => {
    const ctor = m[cls];
    if (typeof ctor !== 'function') return false;
    const d = Object.getOwnPropertyDescriptor(ctor.prototype, name);
    return d !== undefined && typeof d[part] === 'function';
  };
}
function hasMethod(cls, name) {
  return (m) => typeof m[cls] === 'function' && typeof m[cls].prototype[name] === 'function';
}
function hasFunction(name) {
  return (m) => typeof m[name] === 'function';
}
const both = (...checks) => (m) => checks.every((check) => check(m));

// The two sides of a member are the same source on two modules: the member's own (`production`,
// or `testing` for BlePayload, which only the bench build (production plus makeBlePayload) can make) and the control.
function pair(name, memberModule, side) {
  return {
    name,
    member: { module: memberModule, ...side },
    control: { module: 'control', ...side },
  };
}

const candidates = [];

function klass(cls, { setup = '', ctor = true, accessors = [], methods = [] }) {
  const instance = `const o = new m.${cls}(); ${setup}`;
  if (ctor) {
    candidates.push(
      pair(`new ${cls}()`, 'production', {
        needs: hasFunction(cls),
        setup: `const C = m.${cls}; let last = null;`,
        body: 'last = new C();',
        after: use.object('last'),
      }),
    );
  }
  for (const [prop, kind, value] of accessors) {
    candidates.push(
      pair(`${cls}.${prop} get`, 'production', {
        needs: hasAccessor(cls, prop, 'get'),
        setup: instance,
        body: use[kind](`o.${prop}`),
      }),
    );
    if (value === undefined) continue;
    candidates.push(
      pair(`${cls}.${prop} set`, 'production', {
        needs: hasAccessor(cls, prop, 'set'),
        setup: instance,
        body: `o.${prop} = ${value};`,
        after: use[kind](`o.${prop}`),
      }),
    );
  }
  for (const [method, kind, args] of methods) {
    candidates.push(
      pair(`${cls}.${method}()`, 'production', {
        needs: hasMethod(cls, method),
        setup: instance,
        body: use[kind](`o.${method}(${args})`),
      }),
    );
  }
}

const flag = '(i & 1) === 0';
klass('RadioConfig', {
  setup: 'const addr = B.from([0x01, 0x02, 0x03, 0x04, 0x05]);',
  accessors: [
    ['ackPayloads', 'bool', flag],
    ['addressLength', 'number', '2 + (i & 3)'],
    ['askNoAck', 'bool', flag],
    ['autoAck', 'number', 'i & 255'],
    ['autoRetryCount', 'number'],
    ['autoRetryDelay', 'number'],
    ['channel', 'number', 'i & 127'],
    ['crcLength', 'number', '1 + (i & 1)'],
    ['dataRate', 'number', 'i & 1'],
    ['dynamicPayloads', 'bool', flag],
    ['lnaEnable', 'bool', flag],
    ['paLevel', 'number', 'i & 3'],
    ['payloadLength', 'number', 'i & 31'],
    ['rxDr', 'bool', flag],
    ['txAddress', 'bytes', 'addr'],
    ['txDf', 'bool', flag],
    ['txDs', 'bool', flag],
  ],
  methods: [
    ['closeRxPipe', 'none', 'i & 7'],
    ['getRxAddress', 'bytes', 'i & 7'],
    ['isRxPipeEnabled', 'bool', 'i & 7'],
    ['setAutoRetries', 'none', 'i & 15, 3'],
    ['setRxAddress', 'none', 'i & 7, addr'],
  ],
});

candidates.push(
  pair('bleConfig()', 'production', {
    needs: hasFunction('bleConfig'),
    setup: 'const f = m.bleConfig; let last = null;',
    body: 'last = f();',
    after: use.object('last'),
  }),
);

klass('BatteryService', {
  accessors: [
    ['buffer', 'bytes'],
    ['data', 'number', 'i & 127'],
  ],
});
klass('TemperatureService', {
  accessors: [
    ['buffer', 'bytes'],
    ['data', 'number', '(i & 1023) * 0.25'],
  ],
});
klass('UrlService', {
  setup: `o.data = '${URL_A}'; const u = ['${URL_A}', '${URL_B}'];`,
  accessors: [
    ['buffer', 'bytes'],
    ['data', 'string', 'u[i & 1]'],
    ['paLevel', 'number', '-(i & 63)'],
  ],
});

const payloadGetters = [
  ['batteryCharge', 'object', true],
  ['macAddress', 'bytes', false],
  ['shortName', 'string', true],
  ['temperature', 'object', true],
  ['txPower', 'number', true],
  ['url', 'object', true],
];
for (const [prop, kind, optional] of payloadGetters) {
  const needs = both(hasFunction('makeBlePayload'), hasAccessor('BlePayload', prop, 'get'));
  candidates.push(
    pair(`BlePayload.${prop} get`, 'testing', {
      needs,
      setup: `const o = ${PAYLOAD_FULL};`,
      body: use[kind](`o.${prop}`),
    }),
  );
  if (optional) {
    candidates.push(
      pair(`BlePayload.${prop} get (absent)`, 'testing', {
        needs,
        setup: `const o = ${PAYLOAD_EMPTY};`,
        body: use.object(`o.${prop}`),
      }),
    );
  }
}

// Not members: what a five-byte result costs as an external buffer against a copy (both from
// the control), and the control against itself, which shows the harness's own noise.
const extras = [
  {
    name: 'Buffer(5): external / copy',
    member: {
      module: 'control',
      needs: hasAccessor('BatteryService', 'buffer', 'get'),
      setup: 'const o = new m.BatteryService();',
      body: use.bytes('o.buffer'),
    },
    control: {
      module: 'control',
      needs: hasAccessor('BatteryService', 'bufferCopy', 'get'),
      setup: 'const o = new m.BatteryService();',
      body: use.bytes('o.bufferCopy'),
    },
  },
  {
    name: 'control / control (RadioConfig.channel get)',
    member: {
      module: 'control',
      needs: hasAccessor('RadioConfig', 'channel', 'get'),
      setup: 'const o = new m.RadioConfig();',
      body: use.number('o.channel'),
    },
    control: {
      module: 'control',
      needs: hasAccessor('RadioConfig', 'channel', 'get'),
      setup: 'const o = new m.RadioConfig();',
      body: use.number('o.channel'),
    },
  },
];

// The memory run: how one instance is made (after `setup`), on the member's module and on the
// control's. The last two hold five-byte Buffers instead, external against copied.
const instance = (name, make) => ({ name, module: 'production', needs: hasFunction(name), make });
const instances = [
  instance('RadioConfig', 'new m.RadioConfig()'),
  { ...instance('bleConfig', 'm.bleConfig()'), name: 'bleConfig()' },
  instance('BatteryService', 'new m.BatteryService()'),
  instance('TemperatureService', 'new m.TemperatureService()'),
  instance('UrlService', 'new m.UrlService()'),
  {
    name: 'BlePayload',
    module: 'testing',
    needs: hasFunction('makeBlePayload'),
    setup: `const options = ${PAYLOAD_OPTIONS};`,
    make: 'm.makeBlePayload(options)',
  },
  {
    name: 'Buffer(5) external / copy',
    module: 'control',
    needs: hasAccessor('BatteryService', 'bufferCopy', 'get'),
    setup: 'const o = new m.BatteryService();',
    make: 'o.buffer',
    control: 'o.bufferCopy',
  },
];

module.exports = { candidates, extras, instances };
