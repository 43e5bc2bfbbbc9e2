'use strict';

// `npm pack` (prepack): builds every shipped binary (scripts/prebuilds.js) for every architecture
// and puts it, stripped, at prebuilds/linux-<arch>/<target>.node, where the loader and the install
// script find it in an installed package. The host's architecture is built with cmake-js into
// build/; the others are cross-built with plain CMake and their toolchain file into build-<arch>/
// (Debian's g++-aarch64-linux-gnu and g++-arm-linux-gnueabihf).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { binaries, arches, prebuiltPath } = require('./prebuilds.js');

const root = path.join(__dirname, '..');

function run(command, args) {
  console.error(`> ${command} ${args.join(' ')}`);
  // The tools' output goes to stderr, so that npm pack's own (--json among it) stays clean.
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 2, 2] });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function commandExists(command) {
  return spawnSync('sh', ['-c', `command -v "${command}"`], { stdio: 'ignore' }).status === 0;
}

if (process.platform !== 'linux') {
  console.error('prebuild: the prebuilt binaries are made on Linux only');
  process.exit(1);
}

for (const [arch, { triple, toolchain }] of Object.entries(arches)) {
  let builtDir;
  if (arch === process.arch) {
    const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
    for (const binary of binaries) run(process.execPath, [cmakeJs, 'compile', '--target', binary]);
    builtDir = path.join(root, 'build', 'Release');
  } else {
    if (toolchain === null || !commandExists(`${triple}-g++`)) {
      console.error(
        `prebuild: cannot build for linux-${arch}: ${triple}-g++ is missing` +
          (toolchain === null ? ' (and there is no cross toolchain file for it)' : '') +
          `; on Debian, install g++-${triple.replace(/_/g, '-')}`,
      );
      process.exit(1);
    }
    const buildDir = `build-${arch}`;
    const generator = commandExists('ninja') ? ['-G', 'Ninja'] : [];
    run('cmake', ['-S', '.', '-B', buildDir, ...generator, `-DCMAKE_TOOLCHAIN_FILE=${toolchain}`,
      '-DCMAKE_BUILD_TYPE=Release']);
    run('cmake', ['--build', buildDir, '--parallel', '8', '--target', ...binaries]);
    builtDir = path.join(root, buildDir);
  }
  const strip = arch === process.arch ? 'strip' : `${triple}-strip`;
  for (const binary of binaries) {
    const target = prebuiltPath(arch, binary);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    run(strip, ['--strip-unneeded', '-o', target, path.join(builtDir, `${binary}.node`)]);
    console.error(`prebuilt ${path.relative(root, target)}`);
  }
}
