'use strict';

// zelk_node/radio through the real system calls: each case runs a child node process with the
// chip emulator preloaded, which serves the spidev and gpiochip nodes and logs what goes on the
// air. The option checks need no hardware and run here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, air } = require('./support/addon');
const { createRadio } = require('../../lib/radio-api');
const { timeScale } = require('./support/emulator');

const buildDir = process.env.ZELK_TESTED_BUILD_DIR ?? path.join(root, 'build', 'Release');
const radioPath = path.join(buildDir, 'zelk_node_radio.node');
const mainPath = path.join(buildDir, 'zelk_node.node');
const airPath = path.join(buildDir, 'zelk_node_air.node');
const emulatorPath = [buildDir, path.dirname(buildDir)]
  .map((dir) => path.join(dir, 'libzelk_chip_emulator.so'))
  .find((file) => fs.existsSync(file));

const { openRadio } = createRadio(require(radioPath), require(mainPath));

test('openRadio checks each option and names it with its value', async () => {
  const cases = [
    [undefined, /options\.ce: required/],
    [{ ce: { line: 22 }, spy: '/dev/spidev0.0' }, /options\.spy: not an option/],
    [{ ce: { line: 22 }, spi: '' }, /options\.spi: expected a non-empty string, got ""/],
    [{ ce: { line: 22 }, spi: 7 }, /options\.spi: expected a non-empty string, got 7/],
    [{ ce: { line: 22 }, speedHz: 999 }, /options\.speedHz: expected an integer from 1000 to 10000000, got 999/],
    [{ ce: { line: 22 }, speedHz: 10_000_001 }, /options\.speedHz: .* got 10000001/],
    [{ ce: { line: 22 }, speedHz: 1.5e6 + 0.5 }, /options\.speedHz: .* got 1500000\.5/],
    [{ ce: 22 }, /options\.ce: expected an object, got 22/],
    [{ ce: {} }, /options\.ce\.line: expected an integer from 0 to 1023, got undefined/],
    [{ ce: { line: -1 } }, /options\.ce\.line: .* got -1/],
    [{ ce: { line: 22, chip: '' } }, /options\.ce\.chip: expected a non-empty string/],
    [{ ce: { line: 22, pin: 3 } }, /options\.ce\.pin: not an option; the options are line, chip/],
    ['/dev/spidev0.0', /options: expected an object, got "\/dev\/spidev0\.0"/],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(openRadio(options), (error) => {
      assert.equal(error.code, 'InvalidArg', String(message));
      assert.match(error.message, message);
      return true;
    });
  }
});

test('an option object is read once per option', async () => {
  const reads = [];
  const ce = { chip: '/dev/gpiochip0', line: 22 };
  const options = new Proxy(
    { spi: '/nonexistent/spidev', speedHz: 1_000_000, ce },
    { get: (target, key) => (reads.push(key), target[key]) },
  );
  await assert.rejects(openRadio(options));
  assert.deepEqual(reads.sort(), ['ce', 'speedHz', 'spi']);
});

// ---------------------------------------------------------------------------------------------
// Under the emulator.

const ADDRESS = 'C6:18:AA:C0:FF:EF';
const RF_CHANNELS = [2, 26, 80];

// The preamble of every child script: the builds under test, and a radio opened on the emulated
// chip (CE on GPIO 22).
const PRELUDE = `
  const path = require('node:path');
  const { createRadio } = require(${JSON.stringify(path.join(root, 'lib', 'radio-api.js'))});
  const { createAir } = require(${JSON.stringify(path.join(root, 'lib', 'air-api.js'))});
  const main = require(${JSON.stringify(mainPath)});
  const air = createAir(require(${JSON.stringify(airPath)}));
  const { openRadio } = createRadio(require(${JSON.stringify(radioPath)}), main);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
  const failure = (error) => ({ code: error.code, message: error.message });
  const frames = (name) => air.advertisingFrames({ address: ${JSON.stringify(ADDRESS)},
    data: [Buffer.concat([Buffer.from([name.length + 1, 0x09]), Buffer.from(name)])] });
`;

// Runs `body` (an async function body) in a child under the emulator; gives what it reported (the
// last line of its output, as JSON), its exit status and the emulator's log.
function underEmulator(body, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-radio-'));
  const log = path.join(dir, 'emulator.log');
  const files = {};
  for (const [name, content] of Object.entries(env.files ?? {})) {
    files[name] = path.join(dir, name);
    fs.writeFileSync(files[name], content);
  }
  const settings = { ...env };
  delete settings.files;
  for (const [key, value] of Object.entries(settings)) {
    settings[key] = String(value).replace(/\{(\w+)\}/g, (whole, name) => files[name] ?? whole);
  }
  const script = `${PRELUDE}\n(async () => {\n${body}\n})().catch((error) => { report({ uncaught: failure(error) }); process.exitCode = 3; });`;
  const result = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    timeout: 30_000 * timeScale,
    env: {
      ...process.env,
      // After any preload already there (a sanitizer's runtime must come first).
      LD_PRELOAD: [process.env.LD_PRELOAD, emulatorPath].filter(Boolean).join(':'),
      ZELK_EMU_LOG: log,
      ...settings,
    },
  });
  const lines = result.stdout.trim().split('\n').filter(Boolean);
  const events = fs.existsSync(log)
    ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
    : [];
  fs.rmSync(dir, { recursive: true, force: true });
  const reported = lines.length > 0 ? JSON.parse(lines.at(-1)) : undefined;
  return { reported, status: result.status, stderr: result.stderr, events };
}

const withEmulator = { skip: emulatorPath === undefined && 'the chip emulator is not built' };

function noViolations(events, what) {
  const violations = events.filter((event) => event.event === 'violation');
  assert.deepEqual(violations, [], `${what}: timing or protocol rules broken`);
}

// The log ends with the chip left safe: CE low and powered down, both files closed.
function endsSafe(events, what) {
  // A chip that was never powered up logs no state at all.
  const states = events.filter((event) => event.event === 'state');
  assert.equal(states.at(-1)?.state ?? 'power-down', 'power-down', `${what}: last state`);
  const closes = events.filter((event) => event.event === 'close').map((event) => event.path);
  assert.ok(closes.some((file) => file.includes('spidev')), `${what}: spidev closed (${closes})`);
  assert.ok(events.some((event) => event.event === 'line-released'), `${what}: CE line released`);
  const lastTx = events.findLastIndex((event) => event.event === 'tx');
  const lastDown = events.findLastIndex((event) => event.event === 'state' && event.state === 'power-down');
  if (lastTx >= 0) assert.ok(lastDown > lastTx, `${what}: powered down after the last transmission`);
}

test('open tells the chip generations apart and refuses a bus where no chip answers', withEmulator, () => {
  const body = `
    try {
      const radio = await openRadio({ ce: { line: 22 } });
      const rates = radio.dataRates;
      await radio.close();
      report({ rates });
    } catch (error) { report(failure(error)); }`;
  const cases = [
    ['plus', { rates: [0, 1, 2] }],
    ['classic', { rates: [0, 1] }],
  ];
  for (const [chip, expected] of cases) {
    const { reported, events } = underEmulator(body, { ZELK_EMU_CHIP: chip });
    assert.deepEqual(reported, expected, chip);
    noViolations(events, chip);
  }
  for (const chip of ['zeros', 'ones']) {
    const { reported } = underEmulator(body, { ZELK_EMU_CHIP: chip });
    assert.equal(reported.code, 'NoTransceiver', chip);
    assert.match(reported.message, /MISO/, chip);
    assert.match(reported.message, /capacitor/, chip);
  }
});

test('a missing, forbidden or busy node gives its own code and says what to do', withEmulator, () => {
  const body = `
    try { await openRadio({ ce: { line: 22 } }); report({ opened: true }); }
    catch (error) { report(failure(error)); }`;
  const cases = [
    [{ ZELK_EMU_OPEN_ERROR: '/dev/spidev0.0=ENOENT' }, 'NoDevice', /dtparam=spi=on/],
    [{ ZELK_EMU_OPEN_ERROR: '/dev/spidev0.0=EACCES' }, 'PermissionDenied', /\bspi\b.*group|group.*\bspi\b/],
    [{ ZELK_EMU_OPEN_ERROR: '/dev/gpiochip0=EACCES' }, 'PermissionDenied', /\bgpio\b.*group|group.*\bgpio\b/],
    [{ ZELK_EMU_LINE_BUSY: '22' }, 'LineBusy', /22/],
  ];
  for (const [env, code, message] of cases) {
    const { reported } = underEmulator(body, env);
    assert.equal(reported.code, code, JSON.stringify(env));
    assert.match(reported.message, message, JSON.stringify(env));
  }
});

test('configure then readConfig gives back the same settings; what the chip lacks is refused', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const custom = new main.RadioConfig();
    custom.channel = 99; custom.payloadLength = 17; custom.addressLength = 3;
    custom.crcLength = main.CrcLength.Bit8; custom.dataRate = main.DataRate.Kbps250;
    custom.paLevel = main.PaLevel.Low; custom.setAutoRetries(4, 9); custom.dynamicPayloads = true;
    custom.txAddress = Buffer.from([1, 2, 3, 4, 5]); custom.setRxAddress(2, Buffer.from([0x42]));
    custom.closeRxPipe(1); custom.rxDr = false;
    const trips = [main.bleConfig(), custom, new main.RadioConfig()].map((config) => {
      if (config.isRxPipeEnabled(6)) config.closeRxPipe(6);
      if (config.isRxPipeEnabled(7)) config.closeRxPipe(7);
      if (config.payloadLength > 32) config.payloadLength = 32;
      radio.configure(config);
      const back = radio.readConfig();
      const keys = ['channel', 'payloadLength', 'addressLength', 'crcLength', 'paLevel', 'dataRate',
        'autoAck', 'autoRetryDelay', 'autoRetryCount', 'dynamicPayloads', 'ackPayloads', 'rxDr', 'txDs', 'txDf'];
      // The addresses as far as the address width reaches: the chip holds no more.
      const pick = (c) => ({ ...Object.fromEntries(keys.map((k) => [k, c[k]])), tx: c.txAddress.subarray(0, c.addressLength).toString('hex'),
        pipes: [0, 1, 2, 3, 4, 5].map((p) => [c.isRxPipeEnabled(p), c.getRxAddress(p).subarray(0, c.addressLength).toString('hex')]) });
      return [pick(config), pick(back), back instanceof main.RadioConfig];
    });
    const refusals = [];
    const refuse = (label, change) => {
      const config = main.bleConfig(); change(config);
      try { radio.configure(config); refusals.push([label, 'configured']); }
      catch (error) { refusals.push([label, error.code, error.message]); }
    };
    refuse('pipe 6', (c) => c.setRxAddress(6, Buffer.from([1])));
    refuse('width 2', (c) => { c.addressLength = 2; });
    refuse('payload 33', (c) => { c.payloadLength = 33; });
    refuse('not a config', () => {});
    try { radio.configure({ channel: 2 }); } catch (error) { refusals.push(['plain object', error.code]); }
    await radio.close();
    report({ trips, refusals });`);
  for (const [given, back, isConfig] of reported.trips) {
    assert.deepEqual(back, given);
    assert.ok(isConfig);
  }
  const [pipe, width, payload, plain] = reported.refusals.filter((entry) => entry[0] !== 'not a config');
  assert.deepEqual(pipe.slice(0, 2), ['pipe 6', 'Unsupported']);
  assert.match(pipe[2], /[Pp]ipe/);
  assert.deepEqual(width.slice(0, 2), ['width 2', 'Unsupported']);
  assert.match(width[2], /width|addressLength/);
  assert.deepEqual(payload.slice(0, 2), ['payload 33', 'Unsupported']);
  assert.match(payload[2], /33/);
  assert.deepEqual(plain, ['plain object', 'InvalidArg']);
  noViolations(events, 'configure');

  const classic = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const config = main.bleConfig(); config.dataRate = main.DataRate.Kbps250;
    try { radio.configure(config); report({ configured: true }); } catch (error) { report(failure(error)); }`,
  { ZELK_EMU_CHIP: 'classic' });
  assert.equal(classic.reported.code, 'Unsupported');
  assert.match(classic.reported.message, /250/);
});

test('send puts one payload on the air; status and fifo read the chip', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    radio.configure(main.bleConfig());
    await radio.send(Buffer.from('hello'), { rfChannel: 40 });
    const state = { status: radio.status, fifo: radio.fifo };
    const refusals = [];
    for (const [payload, options] of [[Buffer.alloc(33), { rfChannel: 2 }], [Buffer.alloc(0), { rfChannel: 2 }],
      ['text', { rfChannel: 2 }], [Buffer.alloc(4), { rfChannel: 126 }], [Buffer.alloc(4), { channel: 2 }]]) {
      try { await radio.send(payload, options); refusals.push('sent'); } catch (error) { refusals.push(error.code); }
    }
    await radio.close();
    report({ state, refusals });`);
  const sent = events.filter((event) => event.event === 'tx');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].rfChannel, 40);
  assert.ok(sent[0].payload.startsWith(Buffer.from('hello').toString('hex')));
  assert.equal(reported.state.fifo.tx, 1); // FifoState.Empty
  assert.equal(typeof reported.state.status.txDs, 'boolean');
  assert.deepEqual(reported.refusals, ['InvalidArg', 'InvalidArg', 'InvalidArg', 'InvalidArg', 'InvalidArg']);
  noViolations(events, 'send');
  endsSafe(events, 'send');

  // With automatic acknowledgement on and nobody to acknowledge, TX_DS never comes: the chip
  // gives up after its retransmissions.
  const timeout = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const config = new main.RadioConfig();
    radio.configure(config);
    try { await radio.send(Buffer.from('hello'), { rfChannel: 76 }); report({ sent: true }); }
    catch (error) { report(failure(error)); }
    await radio.close();`);
  assert.equal(timeout.reported.code, 'TransmitTimeout');
  assert.match(timeout.reported.message, /acknowledge|MAX_RT/);
  endsSafe(timeout.events, 'a send that timed out');
});

test('hostile inputs: payloads are read by their real bytes, frame lists once, configs through the record', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const vm = require('node:vm');
    const radio = await openRadio({ ce: { line: 22 } });
    radio.configure(main.bleConfig());
    // A view from another realm, and one whose length property lies, are sent as the bytes they hold.
    await radio.send(vm.runInNewContext('new Uint8Array([1, 2, 3])'), { rfChannel: 40 });
    const lying = Uint8Array.from([4, 5]);
    Object.defineProperty(lying, 'length', { value: 300 });
    await radio.send(lying, { rfChannel: 41 });
    const refusals = [];
    const good = frames('zelk');
    let reads = 0;
    const counted = new Proxy(good, { get(target, key) { if (key === '0') reads += 1; return Reflect.get(target, key); } });
    for (const frameSets of [[good[0], , good[2]], [good, [good[0], , good[2]]], [{ rfChannel: 2, payload: new Proxy(Buffer.alloc(4), {}) }]]) {
      try { radio.advertise(frameSets).stop(); refusals.push('advertised'); }
      catch (error) { refusals.push(error.message); }
    }
    const advertiser = radio.advertise(counted, { interval: 20 });
    await advertiser.stop();
    // A subclass's getter and a look-alike do not change what the record holds.
    class Tuned extends main.RadioConfig { get channel() { return 99; } set channel(value) { super.channel = value; } }
    const tuned = new Tuned();
    tuned.channel = 7;
    radio.configure(tuned);
    const channel = radio.readConfig().channel;
    for (const fake of [Object.create(main.RadioConfig.prototype), new Proxy(new main.RadioConfig(), {}), { channel: 5 }]) {
      try { radio.configure(fake); refusals.push('configured'); } catch (error) { refusals.push(error.code); }
    }
    await radio.close();
    report({ refusals, reads, channel });`);
  const sent = events.filter((event) => event.event === 'tx' && [40, 41].includes(event.rfChannel));
  assert.deepEqual(sent.map((event) => [event.rfChannel, event.payload]), [[40, '010203'], [41, '0405']]);
  assert.match(reported.refusals[0], /^frames\[1\]: .*a hole/);
  assert.match(reported.refusals[1], /^frames\[1\]\[1\]: .*a hole/);
  assert.match(reported.refusals[2], /^frames\[0\]\.payload: .*a Proxy/);
  assert.deepEqual(reported.refusals.slice(3), ['InvalidArg', 'InvalidArg', 'InvalidArg']);
  assert.equal(reported.reads, 1);
  assert.equal(reported.channel, 7);
  noViolations(events, 'hostile inputs');
});

// The air log's transmissions, grouped into events: each starts on RF channel 2 (channel 37).
function advertisingEvents(events) {
  const grouped = [];
  for (const event of events.filter((entry) => entry.event === 'tx')) {
    if (event.rfChannel === 2 || grouped.length === 0) grouped.push([event]);
    else grouped.at(-1).push(event);
  }
  return grouped;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

test('advertising: each event sends every frame on 2, 26 and 80 in order, interval + advDelay apart', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const sets = [frames('zelk'), frames('beacon2')];
    const advertiser = radio.advertise(sets, { interval: 20 });
    await sleep(1500);
    const counted = advertiser.events;
    await advertiser.stop();
    const busyWhileStopped = (() => { try { radio.readConfig(); return 'free'; } catch (error) { return error.code; } })();
    await radio.close();
    report({ counted, busyWhileStopped, sets: sets.map((set) => set.map((f) => f.payload.toString('hex'))) });`);
  const grouped = advertisingEvents(events);
  assert.ok(grouped.length >= 30, `only ${grouped.length} events in 1.5 s at interval 20`);
  assert.ok(Math.abs(reported.counted - grouped.length) <= 2, `events ${reported.counted} vs ${grouped.length} on the air`);
  assert.equal(reported.busyWhileStopped, 'free');
  for (const [index, group] of grouped.entries()) {
    assert.deepEqual(group.map((event) => event.rfChannel), RF_CHANNELS, `event ${index}`);
    // The frame sets in turn, one per event, each frame exactly as given and decoding to its name.
    const set = reported.sets[index % 2];
    assert.deepEqual(group.map((event) => event.payload), set, `event ${index}: payloads`);
    for (const [at, event] of group.entries()) {
      const decoded = air.decodeFrame(Buffer.from(event.payload, 'hex'), 37 + at);
      assert.ok(decoded.ok, `event ${index} frame ${at}: ${decoded.reason}`);
      assert.equal(decoded.address, ADDRESS);
      assert.equal(decoded.name, index % 2 === 0 ? 'zelk' : 'beacon2');
    }
  }
  // Each frame within 10 ms of the last: the machine is shared, so a rare late hop is let pass.
  const hops = grouped.flatMap((group) => group.slice(1).map((event, at) => (event.t - group[at].t) * 1000)).sort((a, b) => a - b);
  assert.ok(quantile(hops, 0.95) < 10, `hops: 95th percentile ${quantile(hops, 0.95)} ms`);
  // Spacing: interval 20 ms plus advDelay drawn from 0 to 10 ms, so a mean near 25 ms and a
  // spread across most of 20 to 30 ms. Loose bounds: the machine is shared.
  const gaps = grouped.slice(1).map((group, index) => (group[0].t - grouped[index][0].t) * 1000).sort((a, b) => a - b);
  const mean = gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length;
  assert.ok(mean > 22 && mean < 29, `mean spacing ${mean.toFixed(2)} ms`);
  assert.ok(quantile(gaps, 0.05) >= 19, `5th percentile of the spacing ${quantile(gaps, 0.05).toFixed(2)} ms`);
  assert.ok(quantile(gaps, 0.1) < 24 && quantile(gaps, 0.9) > 26, `spread ${quantile(gaps, 0.1)}..${quantile(gaps, 0.9)}`);
  noViolations(events, 'advertising');
  endsSafe(events, 'advertising');
});

test('advertise checks its frames and interval, and the radio is Busy meanwhile', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const good = frames('zelk');
    const refusals = [];
    for (const [frameSets, options] of [[good, { interval: 19 }], [good, { interval: 20.5 }], [good, { every: 100 }],
      [[], {}], [[{ rfChannel: 2 }], {}], [[{ rfChannel: 2, payload: Buffer.alloc(33) }], {}], [[good, []], {}]]) {
      try { radio.advertise(frameSets, options).stop(); refusals.push('advertised'); }
      catch (error) { refusals.push([error.code, error.message]); }
    }
    const advertiser = radio.advertise(good, { interval: 20 });
    await sleep(70);
    const counted = advertiser.events;
    const busy = [];
    for (const call of [() => radio.readConfig(), () => radio.configure(main.bleConfig()), () => radio.status,
      () => radio.fifo, () => radio.advertise(good), () => radio.scan().next()]) {
      try { await call(); busy.push('ran'); } catch (error) { busy.push(error.code); }
    }
    try { await radio.send(Buffer.alloc(4), { rfChannel: 2 }); busy.push('sent'); } catch (error) { busy.push(error.code); }
    // A refused advertise() leaves the events of the advertising under way counted.
    const kept = advertiser.events >= counted;
    await advertiser.stop();
    await radio.close();
    report({ refusals, busy, counted, kept });`);
  assert.ok(reported.refusals.every((entry) => entry[0] === 'InvalidArg'), JSON.stringify(reported.refusals));
  assert.match(reported.refusals[0][1], /options\.interval: .* from 20 .* got 19/);
  assert.match(reported.refusals[2][1], /options\.every: not an option/);
  assert.match(reported.refusals[4][1], /frames\[0\]\.payload/);
  assert.match(reported.refusals[6][1], /frames\[1\]/);
  assert.deepEqual(reported.busy, Array(7).fill('Busy'));
  assert.ok(reported.counted > 0 && reported.kept, `events ${reported.counted}, kept: ${reported.kept}`);
  noViolations(events, 'refusals');
});

test('an error that ends advertising is emitted to a listener, and stop() rejects with it', withEmulator, () => {
  // A payload too long for the chip, slipped past the frame checks straight to the device thread.
  const { reported, events } = underEmulator(`
    const native = require(${JSON.stringify(radioPath)});
    const broken = { ...native, advertise: (handle, sets, interval, done) =>
      native.advertise(handle, [[2, Buffer.alloc(40, 1)]], interval, done) };
    const radio = await createRadio(broken, main).openRadio({ ce: { line: 22 } });
    const outcomes = {};
    for (const listening of [true, false]) {
      const advertiser = radio.advertise(frames('zelk'), { interval: 20 });
      const emitted = [];
      if (listening) advertiser.on('error', (error) => emitted.push(error));
      await new Promise((resolve) => advertiser.once('end', resolve));
      const stopped = await advertiser.stop().then(() => null, (error) => error);
      outcomes[listening ? 'listening' : 'not listening'] = {
        emitted: emitted.length, code: stopped?.code, same: emitted.length === 0 || emitted[0] === stopped,
        again: await advertiser.stop().then(() => null, (error) => error === stopped),
      };
    }
    await radio.close();
    report(outcomes);`);
  for (const [label, outcome] of Object.entries(reported)) {
    assert.equal(typeof outcome.code, 'string', label);
    assert.ok(outcome.same, `${label}: stop() rejects with the error emitted`);
    assert.equal(outcome.again, true, `${label}: stop() again gives the same rejection`);
  }
  assert.equal(reported.listening.emitted, 1);
  assert.equal(reported['not listening'].emitted, 0);
  assert.equal(events.filter((event) => event.event === 'tx').length, 0);
  endsSafe(events, 'advertising that failed');
});

test('close during an event, and every later call refused with Closed', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const advertiser = radio.advertise(frames('zelk'), { interval: 20 });
    await sleep(105);
    await radio.close();
    await radio.close();
    const after = [];
    for (const call of [() => radio.dataRates, () => radio.readConfig(), () => radio.configure(main.bleConfig()),
      () => radio.status, () => radio.send(Buffer.alloc(4), { rfChannel: 2 }), () => radio.advertise(frames('x')),
      () => radio.scan().next()]) {
      try { await call(); after.push('ran'); } catch (error) { after.push(error.code); }
    }
    await advertiser.stop();
    report({ after });`);
  assert.deepEqual(reported.after, Array(7).fill('Closed'));
  noViolations(events, 'close during an event');
  endsSafe(events, 'close during an event');

  // Closing while a scan waits for frames ends the loop.
  const scanning = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    setTimeout(() => radio.close(), 200);
    let heard = 0;
    for await (const frame of radio.scan()) heard += frame ? 1 : 0;
    report({ heard, after: await radio.scan().next().then(() => 'ran', (error) => error.code) });`);
  assert.deepEqual(scanning.reported, { heard: 0, after: 'Closed' });
  noViolations(scanning.events, 'close while scanning');
  endsSafe(scanning.events, 'close while scanning');
});

// A worker that opens the radio, starts advertising and says so.
const WORKER = `${PRELUDE}
  (async () => {
    const radio = await openRadio({ ce: { line: 22 } });
    radio.advertise(frames('zelk'), { interval: 20 });
    require('node:worker_threads').parentPort.postMessage('advertising');
  })();`;

test('the chip is left safe when the process exits or a worker ends while advertising', withEmulator, () => {
  const cases = {
    'process.exit()': `
      radio = await openRadio({ ce: { line: 22 } });
      radio.advertise(frames('zelk'), { interval: 20 });
      await sleep(300);
      process.exit(0);`,
    'a terminated worker': `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(process.env.ZELK_TEST_WORKER, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      await sleep(300);
      await worker.terminate();
      await sleep(100);
      report({ terminated: true });`,
    'an idle open radio does not keep the process alive': `
      radio = await openRadio({ ce: { line: 22 } });
      radio.configure(main.bleConfig());`,
  };
  for (const [label, body] of Object.entries(cases)) {
    const { status, events, stderr } = underEmulator(`let radio;\n${body}`, { ZELK_TEST_WORKER: WORKER });
    assert.equal(status, 0, `${label}: ${stderr}`);
    noViolations(events, label);
    if (label.includes('advertising') || events.some((event) => event.event === 'tx')) {
      assert.ok(advertisingEvents(events).length >= 5, `${label}: advertised`);
    }
    endsSafe(events, label);
  }
});

test('scanning hands over each frame heard on its channel, with the damaged ones as they came', withEmulator, () => {
  const sent = air.advertisingFrames({ address: ADDRESS, data: [Buffer.from([0x05, 0x09, 0x7a, 0x65, 0x6c, 0x6b])] });
  const good = sent[0].payload.toString('hex');
  const damaged = Buffer.from(sent[0].payload);
  damaged[10] ^= 0x01;
  const other = sent[1].payload.toString('hex');
  const lines = [
    `5 2 ${good}`,
    `10 2 ${damaged.toString('hex')}`,
    `15 26 ${other}`,
    // 5 ms apart: the chip's three-deep FIFO then rides out 15 ms of a descheduled device thread
    // on a loaded machine, while JavaScript's 60 ms stall below still spans a dozen frames. An
    // emulated CPU polls that much slower, and gets them that much further apart.
    ...Array.from({ length: 20 }, (_, index) => `${(20 + index * 5) * timeScale} 2 ${good}`),
  ];
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const heard = [];
    const started = Date.now();
    for await (const frame of radio.scan({ channel: 37, signal: AbortSignal.timeout(${1500 * timeScale}) })) {
      const decoded = air.decodeFrame(frame.payload, frame.channel);
      heard.push({ channel: frame.channel, rfChannel: frame.rfChannel, ok: decoded.ok, reason: decoded.reason,
        name: decoded.name, age: frame.time - started, bytes: frame.payload.length });
      if (heard.length === 2) { const until = Date.now() + 60; while (Date.now() < until); }
    }
    const free = (() => { try { radio.readConfig(); return 'free'; } catch (error) { return error.code; } })();
    await radio.close();
    report({ heard, free });`, { ZELK_EMU_RX: '{rx}', files: { rx: `${lines.join('\n')}\n` } });
  const { heard } = reported;
  assert.equal(reported.free, 'free');
  // The frame on RF channel 26 is not heard on channel 37; JavaScript busy for 60 ms loses none.
  assert.equal(heard.length, 22, JSON.stringify(heard.slice(0, 3)));
  assert.deepEqual(heard[0], { ...heard[0], channel: 37, rfChannel: 2, ok: true, name: 'zelk', bytes: 32 });
  assert.deepEqual([heard[1].ok, heard[1].reason], [false, 'crc']);
  assert.ok(heard.slice(2).every((frame) => frame.ok && frame.name === 'zelk'));
  assert.ok(heard.every((frame) => frame.age >= 0 && frame.age < 1500 * timeScale));
  assert.equal(events.filter((event) => event.event === 'lost').length, 0);
  noViolations(events, 'scanning');
  endsSafe(events, 'scanning');
});

test('a chip that resets mid-run is set up again and advertising goes on', withEmulator, () => {
  const { reported, events } = underEmulator(`
    const radio = await openRadio({ ce: { line: 22 } });
    const advertiser = radio.advertise(frames('zelk'), { interval: 20 });
    let error = null;
    advertiser.on('error', (e) => { error = failure(e); });
    await sleep(1000);
    await advertiser.stop();
    const recoveries = radio.recoveries;
    await radio.close();
    report({ recoveries, error, events: advertiser.events });`, { ZELK_EMU_RESET_AFTER_MS: 400 });
  assert.ok(events.some((event) => event.event === 'reset'), 'the emulator reset the chip');
  assert.equal(reported.error, null);
  assert.ok(reported.recoveries >= 1, `recoveries ${reported.recoveries}`);
  const after = events.findIndex((event) => event.event === 'reset');
  const grouped = advertisingEvents(events.slice(after));
  assert.ok(grouped.length >= 10, `${grouped.length} events after the reset`);
  assert.ok(grouped.slice(1).every((group) => group.length === 3));
  noViolations(events, 'reset');
});
