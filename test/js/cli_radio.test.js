'use strict';

// zelk-beacon and zelk-scan through the real radio module and the real system calls, under the
// transceiver stand-in: what the beacon puts on the air, what the scanner makes of frames on the
// air, and the radio's errors as the commands report them. Skipped where the stand-in is not built.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scratchDir } = require('./support/scratch');
const { spawnSync } = require('node:child_process');

const emulator = require('./support/emulator');
const rules = require('./support/air-rules');
const { advertisingFrames, decodeFrame } = require('../../lib/air');

const root = path.join(__dirname, '..', '..');
const bin = (name) => path.join(root, 'bin', `${name}.js`);
const skip = !emulator.emulatorAvailable() && 'the chip emulator is not built';
const hasTshark = spawnSync('tshark', ['--version']).status === 0;

const jsonLines = (text) =>
  text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));

// Starts a command under the stand-in and gives { until(test), stop(signal) }: until() resolves
// once the child's stdout and the stand-in's log pass `test`, stop() signals the child and
// resolves with its exit, output and log.
function startUnderEmulator(args, options) {
  const run = emulator.spawnUnderEmulator(args, options);
  let stdout = '';
  let stderr = '';
  run.child.stdout.setEncoding('utf8').on('data', (text) => {
    stdout += text;
  });
  run.child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => {
    run.child.on('close', (code, signal) => resolve({ code, signal }));
  });
  const until = async (check) => {
    for (let waited = 0; !check(stdout, run.readLog()); waited += 10) {
      if (run.child.exitCode !== null) assert.fail(`exited early: ${stderr}`);
      if (waited > 20_000 * emulator.timeScale) assert.fail(`not there after ${waited / 1000} s: ${stdout}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };
  const stop = async (signal) => {
    run.child.kill(signal);
    const { code } = await exited;
    const log = run.readLog();
    run.cleanup();
    return { code, stdout, stderr, log };
  };
  return { until, stop };
}

// The stand-in's log ends with the chip safe: powered down, both files closed, no rule broken.
function assertEndsSafe(log) {
  assert.deepEqual(emulator.violations(log), []);
  assert.equal(log.filter((event) => event.event === 'state').at(-1)?.state, 'power-down');
  const closed = log.filter((event) => event.event === 'close').map((event) => event.path);
  assert.ok(closed.includes('/dev/spidev0.0') && closed.includes('/dev/gpiochip0'), closed.join(' '));
}

// With a chip that resets to its reset values once mid-run, too: the radio sets it up again, the
// beacon goes on and says so at the end.
for (const [what, options, recoveries] of [
  ['', {}, 0],
  [' through a reset of the chip', { resetAfterTx: 7 }, 1],
]) {
  test(`zelk-beacon puts its advertisements on the air in turn until SIGINT${what}, and leaves the chip powered down`, { skip }, async () => {
    const args = [bin('zelk-beacon'), '--url', 'https://example.org', '--battery', '80', '--interval', '20', '--ce', '22', '--json'];
    const run = startUnderEmulator(args, options);
    await run.until((stdout, log) => stdout.includes('"event":"advertising"') && emulator.eventsByChannel(log).length >= 8);
    const { code, stdout, stderr, log } = await run.stop('SIGINT');
    assert.equal(code, 0, stderr);
    const printed = jsonLines(stdout);
    assert.equal(printed.at(-1).recoveries, recoveries);
    const sets = printed.filter((event) => event.event === 'advertisement').map((event) => event.frames.map((frame) => frame.payload));
    assert.equal(sets.length, 2);
    const { address } = printed[0];

    // A reset between a packet going out and its TX_DS being read loses the flag with the rest of
    // the registers, so the radio sends that packet again after setting the chip up: one repeat.
    // Events are told apart by where they begin (RF channel 2), not by their gaps, which an
    // emulated CPU stretches; their spacing is the radio tests' business.
    let previous;
    const once = log.filter((line) => {
      if (line.event !== 'tx') return true;
      const repeat = previous !== undefined && line.rfChannel === previous.rfChannel && line.payload === previous.payload;
      previous = line;
      return !repeat;
    });
    const events = emulator.eventsByChannel(once);
    assert.ok(printed.at(-1).events >= events.length - 1, `${printed.at(-1).events} counted, ${events.length} on the air`);
    const first = sets.findIndex((set) => set[0] === events[0].packets[0].payload.toString('hex'));
    assert.notEqual(first, -1, 'the first event sends one of the printed advertisements');
    events.forEach((event, index) => {
      assert.deepEqual(event.packets.map((packet) => packet.rfChannel), [2, 26, 80], `event ${index}`);
      assert.deepEqual(event.packets.map((packet) => packet.payload.toString('hex')), sets[(first + index) % 2], `event ${index}`);
      for (const [at, packet] of event.packets.entries()) {
        assert.equal(packet.address, '71917d6b');
        const decoded = decodeFrame(packet.payload, 37 + at);
        assert.equal(decoded.ok && decoded.address, address);
      }
    });
    const heard = events.slice(0, 2).map((event) => decodeFrame(event.packets[0].payload, 37));
    assert.deepEqual(heard.map((frame) => frame.url ?? frame.battery).sort(), [80, 'https://example.org']);
    assertEndsSafe(log);
  });
}

test('zelk-scan decodes what is on the air, counts the damaged frames, and exits 0 on SIGINT with its pcap', { skip }, async () => {
  const dir = scratchDir('zelk-cli-radio-');
  const pcap = path.join(dir, 'heard.pcap');
  const name = Buffer.from([0x05, 0x09, 0x7a, 0x65, 0x6c, 0x6b]);
  const [good] = advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', data: [name], channels: [37] });
  const damaged = Buffer.from(good.payload);
  damaged[14] ^= 0x10;
  const scanRequest = rules.received(rules.pdu({ type: 3, address: '11:22:33:44:55:66', data: Buffer.alloc(6) }), 37);
  const onAir = [good.payload, damaged, scanRequest, good.payload];
  const run = startUnderEmulator([bin('zelk-scan'), '--ce', '22', '--pcap', pcap], {
    // An emulated CPU polls the chip that much slower: the frames come that much further apart, so
    // that its three-deep FIFO does not overflow.
    rx: onAir.map((payload, index) => [(20 + 20 * index) * emulator.timeScale, 2, payload]),
  });
  await run.until((stdout) => jsonLines(stdout).length >= onAir.length);
  const { code, stdout, stderr, log } = await run.stop('SIGINT');
  assert.equal(code, 0, stderr);
  const lines = jsonLines(stdout);
  assert.deepEqual(
    lines.map((line) => [line.ok, line.ok ? line.name : line.reason]),
    [[true, 'zelk'], [false, 'crc'], [false, 'pduType'], [true, 'zelk']],
  );
  assert.ok(lines.every((line) => line.channel === 37 && line.rfChannel === 2));
  // The pcap's header and a record per frame, none lost to the signal.
  const file = fs.readFileSync(pcap);
  let records = 0;
  for (let offset = 24; offset < file.length; offset += 16 + file.readUInt32LE(offset + 8)) records += 1;
  assert.equal(records, onAir.length);
  // What Wireshark makes of it, where tshark is installed: the advertiser, the damaged CRC, the name.
  if (hasTshark) {
    const fields = ['btle.advertising_address', 'btle.crc.incorrect', 'btcommon.eir_ad.entry.device_name'];
    const read = spawnSync('tshark', ['-r', pcap, '-T', 'fields', ...fields.flatMap((field) => ['-e', field])], {
      encoding: 'utf8',
    });
    assert.equal(read.status, 0, read.stderr);
    const rows = read.stdout.trim().split('\n').map((line) => line.split('\t'));
    assert.deepEqual(
      rows.map(([address, crcIncorrect]) => [address, crcIncorrect !== '']),
      // The scan request's advertiser is the zeros after its scanner's address.
      [['c6:18:aa:c0:ff:ef', false], ['c6:18:aa:c0:ff:ef', true], ['00:00:00:00:00:00', false], ['c6:18:aa:c0:ff:ef', false]],
    );
    assert.equal(rows[0][2], 'zelk');
  }
  assertEndsSafe(log);
});

test('the radio errors reach the user as one line and exit status 1', { skip }, async () => {
  const cases = [
    [{ openError: { '/dev/spidev0.0': 'ENOENT' } }, /dtparam=spi=on/],
    [{ openError: { '/dev/spidev0.0': 'EACCES' } }, /the spi group/],
    [{ openError: { '/dev/gpiochip0': 'EACCES' } }, /the gpio group/],
    [{ lineBusy: 22 }, /GPIO line 22 .* in use/],
    [{ chip: 'zeros' }, /MISO/],
    [{ chip: 'ones' }, /MISO/],
  ];
  for (const [options, message] of cases) {
    for (const args of [
      [bin('zelk-beacon'), '--battery', '80', '--ce', '22'],
      [bin('zelk-scan'), '--ce', '22'],
    ]) {
      const program = path.basename(args[0], '.js');
      const { code, stderr, log } = await emulator.runUnderEmulator(args, { ...options, timeout: 20_000 });
      assert.equal(code, 1, `${program} ${JSON.stringify(options)}: ${stderr}`);
      assert.match(stderr, new RegExp(`^${program}: [^\\n]+\\n$`));
      assert.match(stderr, message, JSON.stringify(options));
      assert.deepEqual(emulator.violations(log), []);
    }
  }
});
