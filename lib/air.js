'use strict';

// `zelk_node/air`: advertising frames for an MSB-first packet radio, and decoding of what it
// received. Loads the air module's binary the way lib/index.js loads the main one: a local build
// first, then the binary bundled in the package for this platform.
const fs = require('node:fs');
const path = require('node:path');

const { createAir } = require('./air-api');

const root = path.join(__dirname, '..');
const candidates = [
  path.join(root, 'build', 'Release', 'zelk_node_air.node'),
  path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'zelk_node_air.node'),
];

function load() {
  const found = candidates.find((file) => fs.existsSync(file));
  if (found === undefined) {
    const { devDependencies } = require('../package.json');
    const error = new Error(
      `zelk_node/air: no native addon for ${process.platform}-${process.arch}; looked for ` +
        candidates.join(' and ') +
        '. Build it from source (needs CMake 3.19 or later and a C++20 compiler) with ' +
        `\`npx --yes cmake-js@${devDependencies['cmake-js']} compile --target zelk_node_air ` +
        `--directory ${JSON.stringify(root)}\`.`,
    );
    error.code = 'ERR_ZELK_NODE_NOT_BUILT';
    throw error;
  }
  return require(found);
}

module.exports = createAir(load());
