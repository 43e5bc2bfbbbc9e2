'use strict';

// The beacon example runs and shows the preset, the three structures, which packets fit and the
// frames on the air; the scanner example decodes those frames.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { air, production } = require('./support/addon');

const root = path.join(__dirname, '..', '..');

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
  assert.match(out, /URL service: 0E 16 AA FE 10 EC 01 65 78 61 6D 70 6C 65 01\n/);
  assert.match(out, /URL\s+01 65 78 61 6D 70 6C 65 01\s+https:\/\/www\.example\.org\//);
  assert.match(out, /= 21 bytes of advertising data/);
  assert.match(out, /flags \+ url: 18 of 21 bytes, fits/);
  assert.match(out, /battery \+ temperature\s+16 bytes\s+fits/);
  assert.match(out, /battery \+ url\s+23 bytes\s+too long/);
  // The frames of one beacon on the three advertising channels.
  assert.match(out, /channel 37, rfChannel  2 \(2402 MHz\)\s+F3 A3 1D 7A( [0-9A-F]{2}){28}\n/);
  assert.match(out, /channel 38, rfChannel 26 \(2426 MHz\)\s+29 4B D5 FB/);
  assert.match(out, /channel 39, rfChannel 80 \(2480 MHz\)\s+BA 04 A5 05/);
  assert.match(out, /With the battery as well: AdvDataTooLong: the AD structures take 22 bytes/);

  // The packet it prints is the one the air module sends, CRC bytes in their order on the air:
  // the PDU and CRC of a capture of that frame, after the pcap headers and the access address.
  const packet = out.match(/flags \+ temperature.*\n(?:.*\n)*?\s+packet\s+((?:[0-9A-F]{2} )+)/);
  assert.ok(packet, 'the flags + temperature packet is printed');
  const temperature = new production.TemperatureService();
  temperature.data = 21.5;
  const frames = air.advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', data: [temperature], channels: [37] });
  const captured = air.toPcap(frames).subarray(24 + 16 + 10 + 4);
  assert.equal(packet[1].trim(), [...captured].map((byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(' '));
});

test('the scanner example decodes the frames, loses the damaged one and writes a pcap', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-scanner-'));
  const file = path.join(dir, 'beacon.pcap');
  let size;
  const result = spawnSync(process.execPath, [path.join(root, 'examples', 'scanner.js'), file], {
    cwd: root,
    encoding: 'utf8',
  });
  try {
    size = fs.existsSync(file) ? fs.statSync(file).size : -1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.equal(result.status, 0, result.stderr);
  const out = result.stdout;
  for (const channel of [37, 38, 39]) {
    assert.match(out, new RegExp(`channel ${channel}: ADV_NONCONN_IND from C6:18:AA:C0:FF:EF \\(random\\)`));
  }
  assert.match(out, /name "zelk", flags 0x06, temperature 21\.5 °C/);
  assert.match(out, /AD type 0x16: 09 18 66 08 00 FE/);
  assert.match(out, /channel 39: lost \(crc\)/);
  assert.match(out, /wrote 3 frames to /);
  // Three records of 10 + 4 + 2 + 6 + 17 + 3 bytes after the 24-byte file header.
  assert.equal(size, 24 + 3 * (16 + 42));
});
