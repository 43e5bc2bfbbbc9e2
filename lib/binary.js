'use strict';

// Finds and loads one of the package's native binaries: a local build comes first (developers
// rebuilding the sources), then the binary bundled in the package for this platform.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// `name` is the binary's CMake target and file name; `label` names the module in the error.
function loadBinary(name, label) {
  const candidates = [
    path.join(root, 'build', 'Release', `${name}.node`),
    path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, `${name}.node`),
  ];
  const found = candidates.find((file) => fs.existsSync(file));
  if (found === undefined) {
    // npx takes cmake-js from the package's own node_modules when it is there (a clone), and
    // fetches it otherwise: an installed package does not carry the build tools.
    const { devDependencies } = require('../package.json');
    const error = new Error(
      `${label}: no native addon for ${process.platform}-${process.arch}; looked for ` +
        candidates.join(' and ') +
        '. Build it from source (needs CMake 3.19 or later and a C++20 compiler) with ' +
        `\`npx --yes cmake-js@${devDependencies['cmake-js']} compile --target ${name} ` +
        `--directory ${JSON.stringify(root)}\`.`,
    );
    error.code = 'ERR_ZELK_NODE_NOT_BUILT';
    throw error;
  }
  return require(found);
}

module.exports = { loadBinary };
