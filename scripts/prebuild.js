'use strict';

// `npm pack` (prepack): builds the production addons and copies them to
// prebuilds/<platform>-<arch>/ (zelk_node.node and zelk_node_air.node), where the loaders find
// them in an installed package.
// Binaries for other platforms already in prebuilds/ are left as they are.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });

const binaries = ['zelk_node', 'zelk_node_air'];

const target = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
fs.mkdirSync(target, { recursive: true });
for (const binary of binaries) {
  const built = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', binary], {
    cwd: root,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  if (built.error) throw built.error;
  if (built.status !== 0) process.exit(built.status ?? 1);
  fs.copyFileSync(
    path.join(root, 'build', 'Release', `${binary}.node`),
    path.join(target, `${binary}.node`),
  );
  console.error(`prebuilt ${path.relative(root, path.join(target, `${binary}.node`))}`);
}
