'use strict';

// The beacon example runs and shows the preset, the three structures and which packets fit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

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
});
