// The ESM entry: named exports and the default export are the CommonJS module's own values,
// resolved through the package name so that the `exports` conditions are the ones used.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import zelk, * as namespace from 'zelk_node';
import { PaLevel, DataRate, CrcLength, FifoState } from 'zelk_node';

const require = createRequire(import.meta.url);
const commonjs = require('zelk_node');

const { EXPORT_NAMES: NAMES } = require('./support/addon');

test('the default export is the object that require gives', () => {
  assert.equal(zelk, commonjs);
  assert.equal(commonjs, require('../../lib/index.js'));
});

test('every export is a named export with the value require gives', () => {
  assert.deepEqual(Object.keys(namespace).sort(), [...NAMES, 'default'].sort());
  for (const name of NAMES) assert.equal(namespace[name], commonjs[name], name);
  assert.deepEqual(PaLevel, { Min: 0, Low: 1, High: 2, Max: 3 });
  assert.deepEqual(DataRate, { Mbps1: 0, Mbps2: 1, Kbps250: 2 });
  assert.deepEqual(CrcLength, { Disabled: 0, Bit8: 1, Bit16: 2 });
  assert.deepEqual(FifoState, { Full: 0, Empty: 1, Occupied: 2 });
});
