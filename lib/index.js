'use strict';

// Loads the native addon and hands back its exports object unchanged.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const candidates = [path.join(root, 'build', 'Release', 'zelk_node.node')];

function load() {
  const found = candidates.find((file) => fs.existsSync(file));
  if (found === undefined) {
    const error = new Error(
      'zelk_node: the native addon has not been built; looked for ' +
        candidates.map((file) => path.relative(root, file)).join(', ') +
        '. Build it from source with `npm run build` in ' +
        root +
        ' (needs CMake and a C++20 compiler).',
    );
    error.code = 'ERR_ZELK_NODE_NOT_BUILT';
    throw error;
  }
  return require(found);
}

module.exports = load();
