'use strict';

// zelk-beacon and zelk-scan: the command line and its errors, what the beacon sends (read back
// with decodeFrame) and how it splits what does not fit, the scanner's table, JSON lines and pcap
// from a stub radio, the radio's errors, and stopping on SIGINT and SIGTERM. The commands run
// in-process with captured streams where that shows the behaviour, and as the bin scripts in a
// child process where the process itself matters (signals, exit status, what gets loaded).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { EventEmitter, once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scratchDir } = require('./support/scratch');

const { BatteryService } = require('../../lib/index');
const { advertisingFrames, decodeFrame, toPcap } = require('../../lib/air');
const beacon = require('../../lib/cli/beacon');
const scan = require('../../lib/cli/scan');
const { parseCommandLine, parseArgsFallback } = require('../../lib/cli/options');
const { createStubRadio } = require('./support/stub-radio');
const rules = require('./support/air-rules');

const root = path.join(__dirname, '..', '..');
const stubPreload = path.join(__dirname, 'support', 'stub-radio.js');
const bin = (name) => path.join(root, 'bin', `${name}.js`);

function sink({ tty = false, columns } = {}) {
  const chunks = [];
  return { isTTY: tty, columns, chunks, write: (text) => chunks.push(text), text: () => chunks.join('') };
}

// Runs a command in-process; without a `radio`, opening one fails the test.
async function run(command, argv, { radio, tty, columns, signals = new EventEmitter(), now } = {}) {
  const stdout = sink({ tty, columns });
  const stderr = sink();
  const io = {
    stdout,
    stderr,
    signals,
    exit: (status) => assert.fail(`exited with ${status}`),
    openRadio: radio?.openRadio ?? (() => assert.fail('opened the radio')),
    now: now ?? (() => Date.now()),
  };
  const status = await command.run(argv, io);
  return { status, stdout: stdout.text(), stderr: stderr.text(), writes: stdout.chunks };
}

const jsonLines = (text) =>
  text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));


// Starts a bin script in a child process with the stub radio (or `{ forbid: true }`) in place.
function start(name, args, setup) {
  return spawn(process.execPath, ['--require', stubPreload, bin(name), ...args], {
    cwd: root,
    env: { ...process.env, ZELK_STUB_RADIO: JSON.stringify(setup) },
  });
}

// Collects a child's output, and resolves `until(text)` once its stdout holds what is waited for.
function watch(child) {
  const output = { stdout: '', stderr: '' };
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    output.stdout += chunk;
    for (const waiter of waiters) if (waiter.test(output.stdout)) waiter.resolve();
  });
  child.stderr.on('data', (chunk) => {
    output.stderr += chunk;
  });
  const exited = once(child, 'exit').then(([status, signal]) => ({ status, signal, ...output }));
  const until = (test) =>
    new Promise((resolve, reject) => {
      if (test(output.stdout)) resolve();
      else waiters.push({ test, resolve });
      exited.then((result) => reject(new Error(`exited before its output was there: ${JSON.stringify(result)}`)));
    });
  return { exited, until };
}

const BEACON_ALL = ['--url', 'https://example.org', '--battery', '80', '--temperature', '21.5', '--name', 'zelk'];

test('every bad command line exits 2 with one line naming the problem, before any radio is opened', async () => {
  const cases = [
    [beacon, ['--bogus'], 'unknown option --bogus'],
    [beacon, ['--battery'], '--battery needs a value'],
    [beacon, ['--url', '--battery', '5'], '--url needs a value'],
    [beacon, ['--dry-run=yes', '--battery', '5'], '--dry-run takes no value'],
    [beacon, ['--battery', '5', 'extra'], 'unexpected argument "extra"'],
    [beacon, ['--dry-run'], 'nothing to send: give --url, --battery, --temperature or --name'],
    [beacon, ['--battery', '101', '--dry-run'], '--battery 101 is out of range (expected from 0 to 100)'],
    [beacon, ['--battery', '8.5', '--dry-run'], '--battery "8.5" is not an integer (expected an integer from 0 to 100)'],
    [beacon, ['--battery', '0x10', '--dry-run'], '--battery "0x10" is not an integer'],
    [beacon, ['--temperature', 'warm', '--dry-run'], '--temperature "warm" is not a number'],
    [beacon, ['--temperature', '-300', '--dry-run'], '--temperature -300 is out of range (expected from -273.15 to 83886 °C)'],
    [beacon, ['--battery', '5', '--interval', '19', '--dry-run'], '--interval 19 is out of range (expected from 20 to 10240 ms)'],
    [beacon, ['--name', 'a much longer device name', '--dry-run'], 'is 25 bytes of UTF-8, and an advertisement holds a name of at most 16'],
    [beacon, ['--name', '', '--dry-run'], '--name is empty'],
    [beacon, ['--url', 'example.org', '--dry-run'], 'must start with http:// or https://'],
    [beacon, ['--url', 'https://exa mple.org', '--dry-run'], 'holds characters that Eddystone-URL cannot send'],
    [beacon, ['--url', 'https://example.org/abc', '--dry-run'], 'takes 12 bytes encoded, and an advertisement holds at most 11 of a URL'],
    [beacon, ['--url', 'https://example.org/beacons', '--dry-run'], 'takes more than 12 bytes encoded'],
    [beacon, ['--battery', '5', '--address', 'C6:18:AA', '--dry-run'], '--address "C6:18:AA" is not an address like C6:18:AA:C0:FF:EF'],
    [beacon, ['--battery', '5'], "--ce is required: the GPIO line wired to the module's CE pin (e.g. --ce 22)"],
    [beacon, ['--battery', '5', '--ce', 'x'], '--ce "x" is not an integer'],
    [beacon, ['--battery', '5', '--ce', '-1', '--dry-run'], '--ce -1 is out of range'],
    [beacon, ['--battery', '5', '--ce', '22', '--speed', '20M'], '--speed 20M is out of range (expected from 1 kHz to 10 MHz'],
    [beacon, ['--battery', '5', '--ce', '22', '--speed', 'fast'], '--speed "fast" is not a clock rate'],
    [scan, [], '--ce is required'],
    [scan, ['--ce', '22', '--channel', '36'], '--channel 36 is out of range (expected from 37 to 39)'],
    [scan, ['--ce', '22', '--url', 'https://example.org'], 'unknown option --url'],
    [scan, ['--ce', '22', '--pcap'], '--pcap needs a value'],
    [scan, ['--ce', '22', '--pcap='], '--pcap needs a file name'],
  ];
  for (const [command, argv, message] of cases) {
    const { status, stdout, stderr } = await run(command, argv);
    const program = command === beacon ? 'zelk-beacon' : 'zelk-scan';
    assert.equal(status, 2, `${argv.join(' ')}: ${stderr}`);
    assert.equal(stdout, '');
    assert.match(stderr, /^[^\n]+ \(try --help\)\n$/, argv.join(' '));
    assert.ok(stderr.startsWith(`${program}: `) && stderr.includes(message), `${argv.join(' ')}: ${stderr}`);
  }
});

test('the parser for Node.js releases without util.parseArgs reads command lines as parseArgs does', () => {
  const outcome = (args, parse) => {
    try {
      return { values: { ...parseCommandLine(args, beacon.OPTIONS, parse) } };
    } catch (error) {
      return { error: error.message };
    }
  };
  const lines = [
    ['--url', 'https://a.co', '--battery=80', '--dry-run', '--json', '-h'],
    ['--temperature', '-5.5', '--name', 'x=y', '--temperature=3'],
    ['--battery', '5', '--', ],
    ['--bogus'],
    ['-x'],
    ['--battery'],
    ['--battery', '--json'],
    ['--json=1'],
    ['extra'],
    ['--battery', '5', '--', 'extra'],
  ];
  for (const args of lines) {
    assert.deepEqual(outcome(args, parseArgsFallback), outcome(args), args.join(' '));
  }
  assert.deepEqual(outcome(['--temperature', '-5.5']).values, { temperature: '-5.5' });
});

test('--help describes every option and opens no radio', async () => {
  for (const command of [beacon, scan]) {
    const { status, stdout, stderr } = await run(command, ['--ce', '22', '--help']);
    assert.equal(status, 0, stderr);
    assert.equal(stdout, command.HELP);
    for (const name of Object.keys(command.OPTIONS)) assert.ok(stdout.includes(`--${name}`), name);
  }
});

test('a dry run prints each advertisement and its frames, which decode to what was asked, without loading the radio', () => {
  const address = 'C6:18:AA:C0:FF:EF';
  const json = spawnSync(process.execPath, ['--require', stubPreload, bin('zelk-beacon'), ...BEACON_ALL, '--address', address, '--dry-run', '--json'], {
    encoding: 'utf8',
    env: { ...process.env, ZELK_STUB_RADIO: JSON.stringify({ forbid: true }) },
  });
  assert.equal(json.status, 0, json.stderr);
  const events = jsonLines(json.stdout);
  assert.deepEqual(events.slice(0, 3), [
    { event: 'address', address, addressType: 'random', drawn: false },
    { event: 'notice', message: "the URL's advertisement leaves out the flags to fit (22 of 21 bytes with them)" },
    {
      event: 'notice',
      message:
        'the URL, the name, the battery level and the temperature do not fit one advertisement (41 of 21 bytes): ' +
        'sending 3 advertisements in turn',
    },
  ]);
  const advertisements = events.slice(3);
  assert.deepEqual(advertisements.map((event) => [event.event, event.index, event.count]), [
    ['advertisement', 0, 3],
    ['advertisement', 1, 3],
    ['advertisement', 2, 3],
  ]);
  const heard = {};
  for (const advertisement of advertisements) {
    assert.deepEqual(advertisement.frames.map((frame) => [frame.channel, frame.rfChannel]), [[37, 2], [38, 26], [39, 80]]);
    const decodes = advertisement.frames.map((frame) => decodeFrame(Buffer.from(frame.payload, 'hex'), frame.channel));
    for (const decoded of decodes) {
      assert.equal(decoded.ok, true);
      assert.equal(decoded.address, address);
      assert.deepEqual(decoded.data, decodes[0].data);
    }
    assert.ok(advertisement.bytes <= 21 && advertisement.bytes === decodes[0].data.length);
    assert.deepEqual(
      advertisement.structures.map((structure) => structure.hex),
      decodes[0].structures.map(({ type, data }) => Buffer.from([data.length + 1, type, ...data]).toString('hex')),
    );
    for (const key of ['url', 'battery', 'temperature', 'name']) {
      if (decodes[0][key] !== null) heard[key] = decodes[0][key];
    }
  }
  assert.deepEqual(heard, { url: 'https://example.org', battery: 80, temperature: 21.5, name: 'zelk' });
  assert.equal(decodeFrame(Buffer.from(advertisements[0].frames[0].payload, 'hex'), 37).flags, null);

  // The text form: the same notices, the structures, and frames that decode on their channels.
  const text = spawnSync(process.execPath, [bin('zelk-beacon'), ...BEACON_ALL, '--dry-run'], { encoding: 'utf8' });
  assert.equal(text.status, 0, text.stderr);
  const drawn = /^address ([0-9A-F:]{17}) \(random static, new for this run; --address keeps one\)$/m.exec(text.stdout);
  assert.ok(drawn, text.stdout);
  assert.equal(Number.parseInt(drawn[1].slice(0, 2), 16) & 0xc0, 0xc0);
  assert.match(text.stdout, /^the URL, the name, the battery level and the temperature do not fit one advertisement/m);
  assert.match(text.stdout, /^advertisement 3 of 3, 8 of 21 bytes:\n {2}Flags 0x06 +02 01 06\n {2}Battery 80 % +04 16 0f 18 50\n/m);
  const frames = [...text.stdout.matchAll(/^ {2}channel (\d+), RF channel +(\d+) \((\d+) MHz\): ([0-9a-f]{64})$/gm)];
  assert.equal(frames.length, 9);
  for (const [, channel, rfChannel, mhz, payload] of frames) {
    assert.equal(Number(mhz), 2400 + Number(rfChannel));
    const decoded = decodeFrame(Buffer.from(payload, 'hex'), Number(channel));
    assert.equal(decoded.ok, true);
    assert.equal(decoded.address, drawn[1]);
  }
});

test('advertisements: as few as hold the values, the URL on its own, and a sentence for every split', async () => {
  const split = (count) => `sending ${count} advertisements in turn`;
  const cases = [
    [['--battery', '80', '--temperature', '21.5'], 1, []],
    [['--url', 'https://a.co'], 1, []],
    [
      ['--url', 'https://example.org', '--battery', '80'],
      2,
      [
        "the URL's advertisement leaves out the flags to fit (22 of 21 bytes with them)",
        `the URL and the battery level do not fit one advertisement (27 of 21 bytes): ${split(2)}`,
      ],
    ],
    [['--url', 'https://a', '--battery', '80'], 2, [`the URL goes in an advertisement of its own, as Eddystone-URL scanners expect: ${split(2)}`]],
    [
      ['--battery', '80', '--temperature', '21.5', '--name', 'zelk'],
      2,
      [`the name, the battery level and the temperature do not fit one advertisement (22 of 21 bytes): ${split(2)}`],
    ],
    [['--name', 'sixteen-bytes-ok', '--battery', '1'], 2, [`the name and the battery level do not fit one advertisement (26 of 21 bytes): ${split(2)}`]],
  ];
  for (const [argv, count, notices] of cases) {
    const { status, stdout, stderr } = await run(beacon, [...argv, '--dry-run', '--json']);
    assert.equal(status, 0, stderr);
    const events = jsonLines(stdout);
    assert.deepEqual(events.filter((event) => event.event === 'notice').map((event) => event.message), notices, argv.join(' '));
    const advertisements = events.filter((event) => event.event === 'advertisement');
    assert.equal(advertisements.length, count, argv.join(' '));
    for (const advertisement of advertisements) {
      const decoded = decodeFrame(Buffer.from(advertisement.frames[0].payload, 'hex'), 37);
      assert.ok(decoded.ok && decoded.data.length <= 21);
      // Every advertisement has the flags, unless it is a URL that only fits without them.
      assert.equal(decoded.flags === null, notices.some((notice) => notice.includes('leaves out the flags')) && decoded.url !== null);
    }
  }
});

test('temperatures and battery levels go out as they were given', async () => {
  const cases = [
    ['--temperature', '21.5', 'temperature', 21.5],
    ['--temperature', '36.6', 'temperature', 36.6],
    ['--temperature', '-5.25', 'temperature', -5.25],
    ['--temperature', '-273.15', 'temperature', -273.15],
    ['--temperature', '0', 'temperature', 0],
    ['--battery', '0', 'battery', 0],
    ['--battery', '100', 'battery', 100],
  ];
  for (const [option, value, key, expected] of cases) {
    const { status, stdout, stderr } = await run(beacon, [option, value, '--dry-run', '--json']);
    assert.equal(status, 0, stderr);
    const [advertisement] = jsonLines(stdout).filter((event) => event.event === 'advertisement');
    for (const frame of advertisement.frames) {
      assert.equal(decodeFrame(Buffer.from(frame.payload, 'hex'), frame.channel)[key], expected, `${option} ${value}`);
    }
  }
});

const RADIO_ERRORS = [
  ['NoDevice', '/dev/spidev0.0 does not exist: turn SPI on with dtparam=spi=on in /boot/firmware/config.txt and reboot'],
  ['PermissionDenied', 'no permission to open /dev/spidev0.0: join the spi group'],
  ['LineBusy', 'GPIO line 22 is in use by another program'],
  ['NoTransceiver', 'no transceiver answers: check MISO, MOSI, SCK, CSN, 3.3 V and the capacitor'],
  ['Unsupported', 'the radio needs Linux'],
  ['TransmitTimeout', 'the chip did not send: check the 3.3 V supply and the 10-100 uF capacitor'],
  ['Closed', 'the radio is closed'],
  ['InvalidArg', 'ce.line: expected a line number'],
];

test("every radio error exits 1 with the radio's own message on one line", async () => {
  for (const [code, message] of RADIO_ERRORS) {
    for (const [command, argv, failure] of [
      [beacon, ['--battery', '5', '--ce', '22'], 'openError'],
      [beacon, ['--battery', '5', '--ce', '22', '--interval', '20'], 'advertiseError'],
      [scan, ['--ce', '22'], 'openError'],
      [scan, ['--ce', '22'], 'scanError'],
    ]) {
      const radio = createStubRadio({ [failure]: { code, message }, endScan: false });
      const { status, stderr } = await run(command, argv, { radio });
      assert.equal(status, 1, `${code} ${failure}`);
      assert.equal(stderr, `${command === beacon ? 'zelk-beacon' : 'zelk-scan'}: ${message}\n`);
      // Whatever failed after opening, the radio is closed, having been stopped first.
      const calls = radio.calls.map((call) => call.call);
      if (failure === 'advertiseError') assert.deepEqual(calls.slice(-2), ['stop', 'close']);
      if (failure === 'scanError') assert.equal(calls.at(-1), 'close');
    }
  }
  // The bin scripts exit with that status too.
  const [code, message] = RADIO_ERRORS[0];
  for (const [name, args] of [
    ['zelk-beacon', ['--battery', '5', '--ce', '22']],
    ['zelk-scan', ['--ce', '22']],
  ]) {
    const result = spawnSync(process.execPath, ['--require', stubPreload, bin(name), ...args], {
      encoding: 'utf8',
      env: { ...process.env, ZELK_STUB_RADIO: JSON.stringify({ openError: { code, message } }) },
    });
    assert.equal(result.status, 1, result.stderr);
    assert.equal(result.stderr, `${name}: ${message}\n`);
  }
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`the beacon advertises its frame sets in turn until ${signal}, then stops, closes and exits 0`, async (t) => {
    const log = path.join(scratchDir('zelk-cli-'), 'radio.log');
    const args = [...BEACON_ALL.slice(0, 4), '--interval', '20', '--ce', '22', '--chip', 'gpiochip0', '--spi', '/dev/spidev0.1', '--speed', '4M', '--json'];
    const child = start('zelk-beacon', args, { log });
    const { exited, until } = watch(child);
    await until((text) => text.includes('"event":"advertising"'));
    child.kill(signal);
    const result = await exited;
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr, '');
    const events = jsonLines(result.stdout);
    const calls = jsonLines(fs.readFileSync(log, 'utf8'));
    assert.deepEqual(calls.map((call) => call.call), ['openRadio', 'configure', 'advertise', 'stop', 'close']);
    assert.deepEqual(calls[0].options, { ce: { line: 22, chip: 'gpiochip0' }, spi: '/dev/spidev0.1', speedHz: 4_000_000 });
    assert.deepEqual(calls[1], { call: 'configure', channel: 2, payloadLength: 32 });
    assert.deepEqual(calls[2].options, { interval: 20 });
    // Two advertisements, the URL and the battery level, sent in turn: exactly the printed frames.
    const printed = events
      .filter((event) => event.event === 'advertisement')
      .map((event) => event.frames.map(({ rfChannel, payload }) => ({ rfChannel, payload })));
    assert.equal(printed.length, 2);
    assert.deepEqual(calls[2].sets, printed);
    assert.deepEqual(events.at(-1), { event: 'stopped', events: calls[3].events, recoveries: 0 });
  });
}

// A scanner's day: two beacons, one heard in two advertisements, and damaged frames of four kinds.
function heardFrames() {
  const battery = new BatteryService();
  battery.data = 77;
  const named = Buffer.from([0x05, 0x09, 0x7a, 0x65, 0x6c, 0x6b]);
  const a = 'C6:18:AA:C0:FF:EF';
  const b = 'D0:00:00:00:00:0B';
  const frame = (address, data) => {
    const [{ channel, rfChannel, payload }] = advertisingFrames({ address, data, channels: [37] });
    return { channel, rfChannel, payload };
  };
  const onAir = (pdu, options) => ({ channel: 37, rfChannel: 2, payload: rules.received(pdu, 37, options) });
  const crcDamaged = frame(a, [named]);
  crcDamaged.payload = Buffer.from(crcDamaged.payload);
  crcDamaged.payload[15] ^= 0x04;
  const addressDamaged = frame(a, [named]);
  addressDamaged.payload = Buffer.from(addressDamaged.payload);
  addressDamaged.payload[3] ^= 0x01;
  return {
    a,
    b,
    frames: [
      frame(a, [named, Buffer.from([7, 0x16, 0x09, 0x18, 0x66, 0x08, 0x00, 0xfe])]),
      frame(b, [Buffer.from([0x03, 0x03, 0xaa, 0xfe]), Buffer.from('0a16aafe10e703612e636f', 'hex')]),
      frame(a, [battery]),
      crcDamaged,
      addressDamaged,
      onAir(rules.pdu({ address: a, data: Buffer.from([0x02, 0x01, 0x06, 0x04, 0x09, 0x61]) })),
      onAir(rules.pdu({ type: 3, address: '11:22:33:44:55:66', data: Buffer.alloc(6) })),
      onAir(rules.pdu({ data: Buffer.alloc(23) })),
    ].map((f) => ({ ...f, payload: Buffer.from(f.payload).toString('hex') })),
    expected: [
      { ok: true, address: a, name: 'zelk', temperature: 21.5 },
      { ok: true, address: b, url: 'https://a.co' },
      { ok: true, address: a, battery: 77 },
      { ok: false, reason: 'crc' },
      { ok: false, reason: 'crc' },
      { ok: false, reason: 'structures' },
      { ok: false, reason: 'pduType' },
      { ok: false, reason: 'length' },
    ],
  };
}

test('piped, the scanner prints one JSON line per frame, damaged ones with their reason', async () => {
  const { frames, expected } = heardFrames();
  const radio = createStubRadio({ frames });
  const now = 1_700_000_000_250;
  const { status, stdout, stderr } = await run(scan, ['--ce', '22', '--channel', '37'], { radio, now: () => now });
  assert.equal(status, 0, stderr);
  const lines = jsonLines(stdout);
  assert.equal(lines.length, frames.length);
  lines.forEach((line, index) => {
    assert.deepEqual({ ...line, ...expected[index] }, line, `frame ${index}`);
    assert.equal(line.time, new Date(now).toISOString());
    assert.equal(line.channel, 37);
    if (!line.ok) assert.equal(line.payload, frames[index].payload);
  });
  assert.deepEqual(radio.calls.map((call) => call.call), ['openRadio', 'scan', 'close']);
  assert.deepEqual(radio.calls[1], { call: 'scan', channel: 37, signal: true });
});

test('in a terminal the scanner redraws its table in place, losses counted against the advertiser they name', async () => {
  const { a, b, frames } = heardFrames();
  const radio = createStubRadio({ frames });
  const clock = 1_700_000_000_000;
  const { status, writes } = await run(scan, ['--ce', '22'], { radio, tty: true, columns: 200, now: () => clock });
  assert.equal(status, 0);
  // The empty table, then at most one drawing held back by the redraw interval, then the last one.
  assert.ok(writes.length >= 2 && writes.length <= 3, `${writes.length} drawings`);
  let previous = 0;
  for (const drawing of writes) {
    const up = /^\x1b\[(\d+)F/.exec(drawing);
    assert.equal(up ? Number(up[1]) : 0, previous, 'backs up over the previous drawing');
    assert.ok(drawing.endsWith('\x1b[J'));
    previous = drawing.split('\n').length - 1;
  }
  const table = writes.at(-1).replace(/\x1b\[\d*[A-Za-z]/g, '').trimEnd().split('\n');
  assert.equal(table[0], 'channel 37: 2 advertisers, 8 frames, 5 lost; Ctrl-C stops');
  assert.match(table[1], /^ADDRESS +NAME +URL +BATT +TEMP +FRAMES +LOST crc\/len\/type\/struct +LAST SEEN$/);
  const rows = table.slice(2).map((line) => line.split(/ {2,}/));
  assert.deepEqual(rows, [
    [a, 'zelk', '77%', '21.5°C', '2', '1/0/0/1', '0.0 s ago'],
    [b, 'https://a.co', '1', '0/0/0/0', '0.0 s ago'],
    ['(unknown)', '1/1/1/0', '0.0 s ago'],
  ]);
});

test('the scanner stops on a signal and its pcap holds every frame heard, as it arrived', async (t) => {
  const { frames } = heardFrames();
  const file = path.join(scratchDir('zelk-cli-'), 'heard.pcap');
  const radio = createStubRadio({ frames, endScan: false });
  const signals = new EventEmitter();
  const now = 1_700_000_000_250;
  const running = run(scan, ['--ce', '22', '--pcap', file], { radio, signals, now: () => now });
  // The scan waits for more frames once these are through; the pcap has them by then.
  const expectedRecords = frames
    .filter((frame) => decodeFrame(Buffer.from(frame.payload, 'hex'), 37).reason !== 'length')
    .map((frame) => {
      const record = Buffer.from(toPcap([{ channel: frame.channel, payload: Buffer.from(frame.payload, 'hex') }]).subarray(24));
      record.writeUInt32LE(1_700_000_000, 0);
      record.writeUInt32LE(250_000, 4);
      return record;
    });
  const expected = Buffer.concat([toPcap([]), ...expectedRecords]);
  while (!fs.existsSync(file) || fs.statSync(file).size < expected.length) await new Promise(setImmediate);
  assert.deepEqual(fs.readFileSync(file), expected);
  signals.emit('SIGINT', 'SIGINT');
  const { status, stderr } = await running;
  assert.equal(status, 0, stderr);
  assert.equal(radio.calls.at(-1).call, 'close');
  assert.deepEqual(fs.readFileSync(file), expected);
});

test('zelk-scan exits 0 on SIGINT, with the pcap written up to then', async (t) => {
  const { frames } = heardFrames();
  const file = path.join(scratchDir('zelk-cli-'), 'heard.pcap');
  const child = start('zelk-scan', ['--ce', '22', '--pcap', file], { frames, endScan: false });
  const { exited, until } = watch(child);
  await until((text) => text.split('\n').length > frames.length);
  child.kill('SIGINT');
  const result = await exited;
  assert.equal(result.status, 0, result.stderr);
  const pcap = fs.readFileSync(file);
  assert.deepEqual(pcap.subarray(0, 24), toPcap([]));
  // Seven records (the frame whose length runs past its bytes has none), one after another.
  let records = 0;
  for (let offset = 24; offset < pcap.length; offset += 16 + pcap.readUInt32LE(offset + 8)) records += 1;
  assert.equal(records, frames.length - 1);
});
