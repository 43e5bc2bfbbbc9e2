'use strict';

// Preloaded (`node --require`) into the test processes that `npm test` and `npm run
// test:sanitize` start, and so into their worker threads: once a test file has taken its builds
// from support/addon.js, which names their directory in the environment that workers copy, loading
// the addon from anywhere else throws. A test that loaded the package by the repository's root,
// which gives build/Release, would otherwise test that build instead of the one under test.
const fs = require('node:fs');
const path = require('node:path');

const dlopen = process.dlopen;
process.dlopen = function guardedDlopen(module, filename, ...rest) {
  const expected = process.env.ZELK_TESTED_BUILD_DIR;
  if (expected && /^zelk_node\w*\.node$/.test(path.basename(filename))) {
    const loaded = fs.realpathSync(filename);
    if (path.dirname(loaded) !== expected) {
      throw new Error(`${loaded} is not a build under test: the tests take theirs from ${expected}`);
    }
  }
  return dlopen.call(this, module, filename, ...rest);
};
