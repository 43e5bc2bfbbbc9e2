'use strict';

// `npm test`: builds the addon, its test build and the native tests, then runs the native tests
// through ctest, type-checks the declarations against test/types, and runs the JavaScript tests
// through node's test runner. Fails if any of them fails.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
if (run(process.execPath, [cmakeJs, 'compile', '--target', 'zelk_test_build']) !== 0) {
  process.exit(1);
}

const nativeStatus = run('ctest', ['--test-dir', 'build', '--output-on-failure']);
const typesStatus = run(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', 'test/types']);
// The build guard holds every test file that takes its builds from test/js/support/addon.js to those.
const jsStatus = run(process.execPath, [
  '--require', './test/js/support/build-guard.js', '--test', '--test-reporter=spec', 'test/js/',
]);

process.exit(nativeStatus === 0 && typesStatus === 0 && jsStatus === 0 ? 0 : 1);
