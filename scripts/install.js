'use strict';

// `npm install`: keeps the bundled binaries when the package carries them for this platform, this
// CPU can run them and each loads; otherwise builds every shipped binary (scripts/prebuilds.js)
// from source into build/Release/ with cmake-js. cmake-js is a development dependency only, so
// that an install with bundled binaries does not bring the build toolchain's packages: a clone of
// the repository has it, and elsewhere it is found next to the package (installed with it into the
// same project) or the install fails naming the command.
//
// A bundled binary is tried in a child process: one the CPU cannot run dies on a signal, which
// would otherwise take this script with it before the fallback could run.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chooseBinary, currentHost } = require('../lib/binary.js');
const { binaries } = require('./prebuilds.js');

const root = path.join(__dirname, '..');

// What the child runs: require the file named by its first argument, and report a thrown error's
// message on stderr.
const loadScript =
  'try { require(process.argv[1]) } catch (error) { process.stderr.write(String(error?.message ?? error)); process.exit(1) }';

// Whether `file` loads in a fresh node; { ok: false, reason } otherwise. `script` stands in for
// the loading in tests, to show how a crash is reported.
function loadsInChild(file, script = loadScript) {
  const result = spawnSync(process.execPath, ['-e', script, file], { encoding: 'utf8' });
  if (result.error) return { ok: false, reason: result.error.message };
  if (result.signal) return { ok: false, reason: `loading it killed node with ${result.signal}` };
  if (result.status !== 0) {
    const reason = result.stderr.trim().split('\n')[0] || `node exited with status ${result.status}`;
    return { ok: false, reason: reason.length > 300 ? `${reason.slice(0, 300)}...` : reason };
  }
  return { ok: true };
}

// The reason the bundled binaries are not used on `host`, or null when every one is there and
// loads.
function bundledProblem(host, check) {
  const choices = binaries.map((binary) => ({ binary, ...chooseBinary(binary, host, root) }));
  const platform = `${host.platform}-${host.arch}`;
  if (choices[0].refusal !== null) return `the bundled binaries for ${platform} are not used: ${choices[0].refusal}`;
  for (const { binary, bundled } of choices) {
    if (!fs.existsSync(bundled)) return `the package has no bundled ${binary}.node for ${platform}`;
    const { ok, reason } = check(bundled);
    if (!ok) return `the bundled ${binary}.node for ${platform} does not load here (${reason})`;
  }
  return null;
}

// Runs the install on `host`; returns the exit status. `check` is how a binary is tried.
function install({ host = currentHost(), check = loadsInChild } = {}) {
  const problem = bundledProblem(host, check);
  if (problem === null) {
    console.log(`zelk_node: using the bundled binaries for ${host.platform}-${host.arch}`);
    return 0;
  }
  console.warn(`zelk_node: ${problem}`);

  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    const { version, devDependencies } = require('../package.json');
    console.error(
      'zelk_node: the binaries must be built from source here, and cmake-js, which builds them, is ' +
        'not installed. Install the package together with it (building needs CMake 3.19 or later and ' +
        'a C++20 compiler):\n' +
        `  npm install zelk_node@${version} cmake-js@${devDependencies['cmake-js']}`,
    );
    return 1;
  }

  console.log(`zelk_node: building ${binaries.join(', ')} from source`);
  const result = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', 'zelk_shipped'], {
    cwd: root,
    stdio: 'inherit',
  });
  if (result.error) throw result.error;
  if (result.status !== 0) return result.status ?? 1;
  for (const binary of binaries) {
    const built = path.join(root, 'build', 'Release', `${binary}.node`);
    const { ok, reason } = fs.existsSync(built) ? check(built) : { ok: false, reason: 'it was not built' };
    if (!ok) {
      console.error(`zelk_node: the build from source gave no ${binary}.node that loads: ${reason}`);
      return 1;
    }
  }
  return 0;
}

module.exports = { install, loadsInChild };

if (require.main === module) process.exitCode = install();
