'use strict';

// zelk_node/air against callers that are not plain objects: getters that change other options,
// Proxies that answer differently each time, lying lengths, holes, views of other realms, throwing
// getters. Each option, element and setting is read once, and the frames follow from what was
// read and checked; every refusal is the module's own InvalidArg.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');

const { air, airTestPath, production } = require('./support/addon');
const { createAir } = require('../../lib/air-api');

const { advertisingFrames, decodeFrame, toPcap } = air;
const { BatteryService, bleConfig } = production;

const ADDRESS = 'C6:18:AA:C0:FF:EF';
const battery = new BatteryService();
battery.data = 87;
const FLAGS = Buffer.from([0x02, 0x01, 0x06]);
const NAME = Buffer.from([0x03, 0x09, 0x7a, 0x6b]);

// What each frame carries, decoded: channel, rfChannel and the AdvData.
const carried = (frames) =>
  frames.map(({ channel, rfChannel, payload }) => {
    const decoded = decodeFrame(payload, channel);
    assert.equal(decoded.ok, true);
    assert.equal(payload.length, 32);
    return [channel, rfChannel, decoded.data.toString('hex')];
  });
const expectedFrames = (data, channels = [37, 38, 39]) =>
  channels.map((channel) => [channel, { 37: 2, 38: 26, 39: 80 }[channel] ?? channel * 2, data.toString('hex')]);

function refused(fn, pattern) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.code, 'InvalidArg');
    assert.match(error.message, pattern);
    return true;
  });
}

// A Proxy that counts the reads of each key of `target`, or answers them from `answers`, a list
// per key taken one read at a time.
function counted(target, answers = {}) {
  const reads = {};
  const proxy = new Proxy(target, {
    get(object, key, receiver) {
      reads[key] = (reads[key] ?? 0) + 1;
      if (Object.hasOwn(answers, key)) return answers[key][Math.min(reads[key], answers[key].length) - 1];
      return Reflect.get(object, key, receiver);
    },
  });
  return { proxy, reads };
}

test('options that change under the call: the frames follow what was read and checked once', () => {
  const cases = [
    {
      what: 'a data buffer getter pushes 40 and 1.5 onto channels',
      make() {
        const channels = [37, 38, 39];
        const item = { get buffer() { channels.push(40, 1.5); return battery.buffer; } };
        return { options: { address: ADDRESS, channels, data: [item] }, after: () => assert.equal(channels.length, 5) };
      },
      frames: expectedFrames(Buffer.concat([FLAGS, battery.buffer])),
    },
    {
      what: 'a Proxy channel list reads 37, then 99',
      make() {
        const { proxy, reads } = counted([37], { 0: [37, 99] });
        return { options: { address: ADDRESS, channels: proxy }, after: () => assert.deepEqual([reads[0], reads.length], [1, 1]) };
      },
      frames: expectedFrames(FLAGS, [37]),
    },
    {
      what: 'a getter rewrites data[0] and its bytes after they were checked',
      make() {
        const first = Buffer.from(NAME);
        const data = [first];
        data.push({ get buffer() { first.set(FLAGS); data[0] = Buffer.from([0x09, 0x09]); return battery.buffer; } });
        return { options: { address: ADDRESS, data } };
      },
      frames: expectedFrames(Buffer.concat([FLAGS, NAME, battery.buffer])),
    },
    {
      what: 'the options object answers each option differently on a second read',
      make() {
        const { proxy, reads } = counted(
          {},
          { address: [ADDRESS, 'nonsense'], flags: [null, 999], data: [[NAME], 'nonsense'], channels: [[38], [1.5]] },
        );
        return { options: proxy, after: () => assert.ok(Object.values(reads).every((count) => count === 1), JSON.stringify(reads)) };
      },
      frames: expectedFrames(NAME, [38]),
    },
    {
      what: 'a Uint8Array whose length lies, as data and as the address',
      make() {
        const data = new Uint8Array(battery.buffer);
        Object.defineProperty(data, 'length', { value: 0 });
        const address = new Uint8Array(Buffer.from('C618AAC0FFEF', 'hex'));
        Object.defineProperty(address, 'length', { value: 300 });
        return { options: { address, data } };
      },
      frames: expectedFrames(Buffer.concat([FLAGS, battery.buffer])),
    },
  ];
  for (const { what, make, frames } of cases) {
    const { options, after } = make();
    assert.deepEqual(carried(advertisingFrames(options)), frames, what);
    after?.();
  }
});

test('a radio is read through its class, each setting once, and fakes are refused', () => {
  // Shadowing a setting on a real radio changes nothing: its own settings are what it sends with,
  // and they are what is read.
  const shadowed = bleConfig();
  let shadowReads = 0;
  for (const setting of ['payloadLength', 'autoAck', 'crcLength']) {
    Object.defineProperty(shadowed, setting, { get: () => { shadowReads += 1; return 42; } });
  }
  assert.deepEqual(carried(advertisingFrames({ address: ADDRESS, radio: shadowed })), expectedFrames(FLAGS));
  assert.equal(shadowReads, 0);

  const settings = {
    payloadLength: 32, crcLength: 0, dataRate: 0, addressLength: 4, autoAck: 0,
    dynamicPayloads: false, ackPayloads: false, txAddress: bleConfig().txAddress,
  };
  let fakeReads = 0;
  const withGetters = Object.defineProperties({}, Object.fromEntries(Object.keys(settings).map((setting) => [
    setting, { enumerable: true, get: () => { fakeReads += 1; return settings[setting]; } },
  ])));
  const fakes = [
    ...[NaN, Infinity, 256, 1e9, 42, 32].map((payloadLength) => ({ ...settings, payloadLength })),
    withGetters,
    new Proxy(bleConfig(), {}),
    Object.create(bleConfig()),
    counted(bleConfig()).proxy,
  ];
  for (const radio of fakes) {
    refused(() => advertisingFrames({ address: ADDRESS, radio }), /^radio: expected a RadioConfig, got (an object( \(Object\))?|a Proxy): one that zelk_node made/);
  }
  assert.equal(fakeReads, 0);

  // Over a class of its own, each accessor is called once a call, and the values are checked.
  const reads = {};
  class CountingRadio {
    #settings;
    constructor(values) { this.#settings = values; }
    // Throws for anything that is not a CountingRadio, as the native accessors do.
    static read(radio, setting) {
      reads[setting] = (reads[setting] ?? 0) + 1;
      return radio.#settings[setting];
    }
  }
  for (const setting of Object.keys(settings)) {
    Object.defineProperty(CountingRadio.prototype, setting, { get() { return CountingRadio.read(this, setting); } });
  }
  const counting = createAir(require(airTestPath), { radioConfig: () => CountingRadio });
  assert.equal(counting.advertisingFrames({ address: ADDRESS, radio: new CountingRadio(settings) }).length, 3);
  assert.deepEqual(reads, Object.fromEntries(Object.keys(settings).map((setting) => [setting, 1])));
  for (const [change, pattern] of [
    [{ payloadLength: NaN }, /^radio: expected a RadioConfig, got an object \(CountingRadio\)/],
    [{ payloadLength: 33 }, /^radio\.payloadLength is 33/],
    [{ autoAck: 1 }, /^radio\.autoAck is 1/],
    [{ txAddress: 'q' }, /^radio\.txAddress is "q"/],
  ]) {
    refused(() => counting.advertisingFrames({ address: ADDRESS, radio: new CountingRadio({ ...settings, ...change }) }), pattern);
  }
});

test('holes are refused by index, in channels, data and the frames of toPcap', () => {
  const [frame] = advertisingFrames({ address: ADDRESS });
  const holes = [
    [() => advertisingFrames({ address: ADDRESS, channels: [37, , 39] }), /^channels\[1\]: expected a channel index from 0 to 39, got a hole$/],
    [() => advertisingFrames({ address: ADDRESS, data: [battery, , NAME] }), /^data\[1\]: expected a Buffer of AD structures .*, got a hole$/],
    [() => advertisingFrames({ address: ADDRESS, channels: new Array(3) }), /^channels\[0\]: .*got a hole$/],
    [() => toPcap([frame, , frame]), /^frames\[1\]: expected a frame of advertisingFrames\(\) or a decode of decodeFrame\(\), got a hole$/],
  ];
  for (const [fn, pattern] of holes) refused(fn, pattern);
});

test('bytes are read as what they are: other realms, other views, lying lengths, Proxies', () => {
  const [frame] = advertisingFrames({ address: ADDRESS, data: [battery] });
  const expected = decodeFrame(frame.payload, 37);
  const foreign = (bytes) => {
    const view = vm.runInNewContext(`new Uint8Array(${bytes.length})`);
    view.set(bytes);
    return view;
  };
  const copyIn = (Type, bytes) => {
    const buffer = new ArrayBuffer(bytes.length + 8);
    new Uint8Array(buffer, 8).set(bytes);
    return Type === DataView ? new DataView(buffer, 8) : new Type(buffer, 8, bytes.length / Type.BYTES_PER_ELEMENT);
  };
  const lying = (length) => {
    const view = new Uint8Array(frame.payload);
    Object.defineProperty(view, 'length', { value: length });
    return view;
  };
  for (const [what, payload] of [
    ['a Uint8Array of another realm', foreign(frame.payload)],
    ['a Uint16Array', copyIn(Uint16Array, frame.payload)],
    ['a DataView', copyIn(DataView, frame.payload)],
    ['a Uint8Array whose length says 0', lying(0)],
    ['a Uint8Array whose length says -5', lying(-5)],
    ['a Uint8Array whose length says 300', lying(300)],
  ]) {
    assert.deepEqual(decodeFrame(payload, 37), expected, what);
  }
  // A lying length over an empty view decodes the empty view, not what the last call left.
  const empty = new Uint8Array(0);
  Object.defineProperty(empty, 'length', { value: 300 });
  assert.deepEqual(decodeFrame(empty, 37), { ok: false, reason: 'length' });

  // The same bytes as options and as frames for toPcap.
  const address = foreign(Buffer.from('C618AAC0FFEF', 'hex'));
  const options = { address, data: [foreign(battery.buffer)] };
  assert.deepEqual(carried(advertisingFrames(options)), carried(advertisingFrames({ address: ADDRESS, data: [battery] })));
  assert.deepEqual(toPcap([{ channel: 37, payload: copyIn(DataView, frame.payload) }]), toPcap([frame]));
  assert.deepEqual(toPcap([{ ...expected, data: foreign(expected.data) }]), toPcap([expected]));

  // A Proxy over a Buffer: refused wherever bytes are taken, by the module's own error.
  const proxied = new Proxy(Buffer.from(battery.buffer), {});
  for (const [fn, pattern] of [
    [() => decodeFrame(new Proxy(frame.payload, {}), 37), /^payload: expected a Buffer, got a Proxy$/],
    [() => advertisingFrames({ address: ADDRESS, data: [proxied] }), /^data\[0\]: expected a Buffer of AD structures.*got a Proxy/],
    [() => advertisingFrames({ address: ADDRESS, data: [{ buffer: proxied }] }), /^data\[0\]\.buffer: .*got a Proxy$/],
    [() => advertisingFrames({ address: new Proxy(Buffer.alloc(6), {}) }), /^address: .*got a Proxy$/],
    [() => toPcap([{ channel: 37, payload: new Proxy(frame.payload, {}) }]), /^frames\[0\]\.payload: expected a Buffer, got a Proxy$/],
  ]) {
    refused(fn, pattern);
  }
});

test("a getter or trap that throws reaches the caller as itself", () => {
  const boom = new Error('from the caller');
  const thrower = () => { throw boom; };
  const [frame] = advertisingFrames({ address: ADDRESS });
  for (const [what, fn] of [
    ['an option getter', () => advertisingFrames(Object.defineProperty({ address: ADDRESS }, 'radio', { enumerable: true, get: thrower }))],
    ['the options ownKeys trap', () => advertisingFrames(new Proxy({ address: ADDRESS }, { ownKeys: thrower }))],
    ['a data buffer getter', () => advertisingFrames({ address: ADDRESS, data: [{ get buffer() { throw boom; } }] })],
    ['a channels element getter', () => advertisingFrames({ address: ADDRESS, channels: Object.defineProperty([37], 0, { get: thrower }) })],
    ['a frame property getter', () => toPcap([{ ...frame, get payload() { throw boom; } }])],
  ]) {
    assert.throws(fn, (error) => error === boom, what);
  }
});

test('unknown options are refused by name', () => {
  for (const [options, pattern] of [
    [{ address: ADDRESS, interval: 100 }, /^unknown option `interval`: advertisingFrames takes address, .*name.* and data \(interval: how often the frames are sent is up to the code that sends them\)$/],
    [{ address: ADDRESS, channel: 37, txpower: 1 }, /^unknown options `channel`, `txpower`: .*\(channel: the option is `channels`/],
    [{ address: ADDRESS, ['x'.repeat(1000)]: 1 }, /^unknown option `"?x{32}"?…/],
  ]) {
    refused(() => advertisingFrames(options), pattern);
  }
});

test('the name option: a Complete Local Name after the flags and the Eddystone list, in the budget', () => {
  const { UrlService } = production;
  const url = new UrlService();
  url.data = 'https://a.org/';
  const frames = advertisingFrames({ address: ADDRESS, name: 'zk', data: [url] });
  const decoded = decodeFrame(frames[0].payload, 37);
  assert.equal(decoded.name, 'zk');
  assert.deepEqual(
    decoded.structures.map(({ type }) => type),
    [0x01, 0x03, 0x09, 0x16],
  );
  assert.equal(decodeFrame(advertisingFrames({ address: ADDRESS, name: 'Zelk ✓', data: [battery] })[0].payload, 37).name, 'Zelk ✓');
  assert.deepEqual(decodeFrame(advertisingFrames({ address: ADDRESS, name: '', flags: null })[0].payload, 37).data, Buffer.from([0x01, 0x09]));

  assert.throws(
    () => advertisingFrames({ address: ADDRESS, name: 'zelk sensor 1', data: [battery] }),
    (error) =>
      error.code === 'AdvDataTooLong' &&
      /take 23 bytes \(flags 3 bytes \(Flags\), name 15 bytes \(Complete Local Name\), data\[0\] 5 bytes .*2 more than the room of 21.*a shorter name.*in turn/.test(error.message),
  );
  for (const [options, pattern] of [
    [{ name: 7 }, /^name: expected a string of whole characters \(it is sent as UTF-8\), got 7$/],
    [{ name: 'a\uD800' }, /^name: .*got "a\\ud800", which holds half of a surrogate pair$/],
    [{ name: 'zk', data: [NAME] }, /^data\[0\] holds a Complete Local Name structure, and the name option adds one \("zk"\)/],
  ]) {
    refused(() => advertisingFrames({ address: ADDRESS, ...options }), pattern);
  }
});

test('messages quote a bounded part of any value', () => {
  const huge = Buffer.alloc(1 << 20, 0x41);
  const [frame] = advertisingFrames({ address: ADDRESS });
  const calls = [
    () => advertisingFrames({ address: ADDRESS, data: huge }),
    () => advertisingFrames({ address: huge.toString() }),
    () => advertisingFrames({ address: ADDRESS, data: [Buffer.concat([Buffer.from([0xff]), huge])] }),
    () => advertisingFrames({ address: ADDRESS, pduType: huge.toString() }),
    () => advertisingFrames({ address: ADDRESS, flags: 10n ** 1000n }),
    () => decodeFrame(huge.toString(), 37),
    () => toPcap([{ ...decodeFrame(frame.payload, 37), data: huge }]),
  ];
  for (const call of calls) {
    assert.throws(call, (error) => {
      assert.ok(['InvalidArg', 'AdvDataTooLong'].includes(error.code));
      assert.ok(error.message.length < 400, `${error.message.length} characters: ${error.message.slice(0, 200)}`);
      return true;
    });
  }
  refused(() => advertisingFrames({ address: ADDRESS, data: Buffer.concat([Buffer.from([0xff]), huge]) }), /\(FF 41 41 .* 41 … \(1048577 bytes\)\)$/);
});

test('the decoder takes its scratch layout from the native module', () => {
  const native = require(airTestPath);
  const { layout } = native.decode;
  assert.equal(layout.offsets.size, native.decode.scratch.length);
  const without = (part, name) => {
    const copy = structuredClone(layout);
    delete copy[part][name];
    return { ...native, decode: Object.assign(() => {}, { scratch: native.decode.scratch, layout: copy }) };
  };
  assert.throws(() => createAir(without('fields', 'battery')), /the native module's scratch layout has no fields\.battery/);
  assert.throws(() => createAir(without('offsets', 'url')), /has no offsets\.url/);
});
