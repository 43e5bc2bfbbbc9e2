'use strict';

// Loads the native addon and hands back its exports object unchanged. A local build comes first
// (developers rebuilding the sources), then the binary bundled in the package for this platform.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const candidates = [
  path.join(root, 'build', 'Release', 'zelk_node.node'),
  path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'zelk_node.node'),
];

function load() {
  const found = candidates.find((file) => fs.existsSync(file));
  if (found === undefined) {
    // npx takes cmake-js from the package's own node_modules when it is there (a clone), and
    // fetches it otherwise: an installed package does not carry the build tools.
    const { devDependencies } = require('../package.json');
    const error = new Error(
      `zelk_node: no native addon for ${process.platform}-${process.arch}; looked for ` +
        candidates.join(' and ') +
        '. Build it from source (needs CMake 3.19 or later and a C++20 compiler) with ' +
        `\`npx --yes cmake-js@${devDependencies['cmake-js']} compile --target zelk_node ` +
        `--directory ${JSON.stringify(root)}\`.`,
    );
    error.code = 'ERR_ZELK_NODE_NOT_BUILT';
    throw error;
  }
  return require(found);
}

module.exports = load();
