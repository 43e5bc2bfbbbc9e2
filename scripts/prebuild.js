'use strict';

// `npm pack` (prepack): builds the production addon and copies it to
// prebuilds/<platform>-<arch>/zelk_node.node, where the loader finds it in an installed package.
// Binaries for other platforms already in prebuilds/ are left as they are.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });

const built = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', 'zelk_node'], {
  cwd: root,
  stdio: ['ignore', 'inherit', 'inherit'],
});
if (built.error) throw built.error;
if (built.status !== 0) process.exit(built.status ?? 1);

const target = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
fs.mkdirSync(target, { recursive: true });
fs.copyFileSync(
  path.join(root, 'build', 'Release', 'zelk_node.node'),
  path.join(target, 'zelk_node.node'),
);
console.error(`prebuilt ${path.relative(root, path.join(target, 'zelk_node.node'))}`);
