'use strict';

// `npm install`: keeps the bundled binary when the package carries one for this platform and it
// loads; otherwise builds build/Release/zelk_node.node from source with cmake-js. cmake-js is a
// development dependency only, so that an install with a bundled binary does not bring the build
// toolchain's packages: a clone of the repository has it, and elsewhere it is found next to the
// package (installed with it into the same project) or the install fails naming the command.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', platform, 'zelk_node.node');

function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) return false;
  try {
    require(prebuilt);
    return true;
  } catch (error) {
    console.warn(`zelk_node: the bundled binary for ${platform} does not load here (${error.message})`);
    return false;
  }
}

if (prebuiltLoads()) {
  console.log(`zelk_node: using the bundled binary for ${platform}`);
  process.exit(0);
}

let cmakeJs;
try {
  cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
} catch {
  const { version, devDependencies } = require('../package.json');
  console.error(
    `zelk_node: no bundled binary for ${platform} that loads here, and cmake-js, which builds one ` +
      'from source, is not installed. Install the package together with it (building needs ' +
      'CMake 3.19 or later and a C++20 compiler):\n' +
      `  npm install zelk_node@${version} cmake-js@${devDependencies['cmake-js']}`,
  );
  process.exit(1);
}

console.log(`zelk_node: no bundled binary for ${platform}; building from source`);
const result = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', 'zelk_node'], {
  cwd: root,
  stdio: 'inherit',
});
if (result.error) throw result.error;
process.exit(result.status ?? 1);
