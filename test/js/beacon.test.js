'use strict';

// The examples run as the README says: the beacon example shows the preset, the three structures,
// which packets fit and the frames on the air; the Eddystone-URL example builds a beacon or says why
// a URL does not fit; the scanner example decodes the frames and writes a capture where it says.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scratchDir } = require('./support/scratch');

const { air, production } = require('./support/addon');

const root = path.join(__dirname, '..', '..');
const hex = (bytes) => [...bytes].map((byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(' ');

test('npm start prints the preset, the structures and the packets', () => {
  const result = spawnSync(process.execPath, [path.join(root, 'examples', 'beacon.js')], {
    cwd: root,
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  const out = result.stdout;
  assert.match(out, /channel\s+2 \(2402 MHz/);
  assert.match(out, /txAddress\s+71 91 7D 6B E7/);
  assert.match(out, /rx pipe 1\s+71 91 7D 6B C2\s+open/);
  assert.match(out, /Battery service: 04 16 0F 18 57\n/);
  assert.match(out, /Temperature service: 07 16 09 18 66 08 00 FE\n/);
  assert.match(out, /URL service: 0B 16 AA FE 10 EC 01 7A 65 6C 6B 01\n/);
  assert.match(out, /URL\s+01 7A 65 6C 6B 01\s+https:\/\/www\.zelk\.org\//);
  assert.match(out, /= 21 bytes of advertising data/);
  // The URL comes with the Eddystone UUID list that scanners look for.
  assert.match(out, /flags \+ url: 19 of 21 bytes, fits/);
  assert.match(out, /battery \+ temperature\s+16 bytes\s+fits/);
  assert.match(out, /battery \+ url\s+24 bytes\s+too long/);
  // The frames of one beacon on the three advertising channels.
  assert.match(out, /channel 37, rfChannel  2 \(2402 MHz\)\s+F3 A3 1D 7A( [0-9A-F]{2}){28}\n/);
  assert.match(out, /channel 38, rfChannel 26 \(2426 MHz\)\s+29 4B D5 FB/);
  assert.match(out, /channel 39, rfChannel 80 \(2480 MHz\)\s+BA 04 A5 05/);
  assert.match(out, /With the battery as well: AdvDataTooLong: the AD structures take 22 bytes/);

  // The packets it prints are the ones the air module sends, CRC bytes in their order on the air:
  // the PDU and CRC of a capture of that frame, after the pcap headers and the access address.
  const temperature = new production.TemperatureService();
  temperature.data = 21.5;
  const url = new production.UrlService();
  url.data = 'https://www.zelk.org/';
  url.paLevel = -20;
  for (const [name, service] of [['temperature', temperature], ['url', url]]) {
    const packet = out.match(new RegExp(`flags \\+ ${name}:.*\\n(?:.*\\n)*?\\s+packet\\s+((?:[0-9A-F]{2} )+)`));
    assert.ok(packet, `the flags + ${name} packet is printed`);
    const frames = air.advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', data: [service], channels: [37] });
    const captured = air.toPcap(frames).subarray(24 + 16 + 10 + 4);
    assert.equal(packet[1].trim(), hex(captured), name);
  }
});

test('the Eddystone-URL example sends a URL that fits and refuses one that does not', () => {
  const cases = [
    // [arguments, exit status, what it prints]
    [
      [],
      0,
      [
        /beacon for https:\/\/www\.zelk\.org\/ from C6:18:AA:C0:FF:EF/,
        /URL service 12 bytes  0B 16 AA FE 10 EC 01 7A 65 6C 6B 01/,
        /total       19 of 21 bytes/,
        /channel 39, rfChannel 80  BA 74 A5 05/,
        /channel 37: https:\/\/www\.zelk\.org\/, -20 dBm at 0 m\n(?:.*channel 3[89]: https:\/\/www\.zelk\.org\/, -20 dBm at 0 m\n){2}$/,
      ],
    ],
    [['https://www.example.org/'], 1, [/does not fit one advertisement: the AD structures take 22 bytes/]],
    [
      ['https://www.example.org/a/very/long/path'],
      1,
      [/too long for an Eddystone-URL frame: it would be sent as https:\/\/www\.example\.org\/a\/v$/m],
    ],
  ];
  for (const [args, status, expected] of cases) {
    // Run from elsewhere: the example finds the package from where it lies, not from the directory.
    const result = spawnSync(process.execPath, [path.join(root, 'examples', 'eddystone-url.js'), ...args], {
      cwd: os.tmpdir(),
      encoding: 'utf8',
    });
    assert.equal(result.status, status, `${args}: ${result.stderr}`);
    for (const pattern of expected) assert.match(result.stdout + result.stderr, pattern, String(args));
  }
});

test('the scanner example decodes the frames, loses the damaged one and writes a pcap where it says', () => {
  const dir = scratchDir('zelk-scanner-');
  const cases = [
    // [arguments, where the capture lands]: the path given, else the temporary folder.
    [[path.join(dir, 'given.pcap')], path.join(dir, 'given.pcap')],
    [[], path.join(dir, 'zelk-beacon.pcap')],
  ];
  for (const [args, file] of cases) {
    const result = spawnSync(process.execPath, [path.join(root, 'examples', 'scanner.js'), ...args], {
      cwd: root,
      encoding: 'utf8',
      env: { ...process.env, TMPDIR: dir },
    });
    assert.equal(result.status, 0, result.stderr);
    const out = result.stdout;
    for (const channel of [37, 38, 39]) {
      assert.match(out, new RegExp(`channel ${channel}: ADV_NONCONN_IND from C6:18:AA:C0:FF:EF \\(random\\)`));
    }
    assert.match(out, /name "zelk", flags 0x06, temperature 21\.5 °C/);
    assert.match(out, /AD type 0x16: 09 18 66 08 00 FE/);
    assert.match(out, /channel 39: lost \(crc\)/);
    assert.ok(out.includes(`wrote 3 frames to ${file} `), out);
    // Three records of 10 + 4 + 2 + 6 + 17 + 3 bytes after the 24-byte file header.
    assert.equal(fs.statSync(file).size, 24 + 3 * (16 + 42));
  }
  assert.equal(fs.existsSync(path.join(root, 'beacon.pcap')), false);
});

test('the examples run from an installed package and copied into a project of its own', () => {
  // The layout of an install: the package under the project's node_modules, far from this clone, so
  // that `require('zelk_node')` can only find the installed copy.
  const app = scratchDir('zelk-app-');
  const installed = path.join(app, 'node_modules', 'zelk_node');
  for (const entry of ['package.json', 'lib', 'examples']) {
    fs.cpSync(path.join(root, entry), path.join(installed, entry), { recursive: true });
  }
  const prebuilds = path.join(installed, 'prebuilds', `${process.platform}-${process.arch}`);
  fs.mkdirSync(prebuilds, { recursive: true });
  for (const binary of ['zelk_node.node', 'zelk_node_air.node']) {
    fs.copyFileSync(path.join(root, 'build', 'Release', binary), path.join(prebuilds, binary));
  }
  fs.copyFileSync(path.join(root, 'examples', 'eddystone-url.js'), path.join(app, 'my-beacon.js'));

  const cases = [
    [path.join(installed, 'examples', 'beacon.js'), [], /With the battery as well: AdvDataTooLong/],
    [path.join(installed, 'examples', 'scanner.js'), [path.join(app, 'beacon.pcap')], /wrote 3 frames to /],
    [path.join(installed, 'examples', 'eddystone-url.js'), [], /total       19 of 21 bytes/],
    [path.join(app, 'my-beacon.js'), [], /channel 39: https:\/\/www\.zelk\.org\//],
  ];
  for (const [example, args, expected] of cases) {
    const result = spawnSync(process.execPath, [example, ...args], { cwd: app, encoding: 'utf8' });
    assert.equal(result.status, 0, `${example}: ${result.stderr}`);
    assert.match(result.stdout, expected, example);
  }
});
