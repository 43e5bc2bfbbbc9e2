'use strict';

// The package around the addon: what require gives, where the loader looks and what it says when
// it finds nothing, and the install script's choice between the bundled binary and a build.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const built = path.join(root, 'build', 'Release', 'zelk_node.node');
const builtAir = path.join(root, 'build', 'Release', 'zelk_node_air.node');
const builtRadio = path.join(root, 'build', 'Release', 'zelk_node_radio.node');
const platform = `${process.platform}-${process.arch}`;
const { version, devDependencies } = require('../../package.json');
const cmakeJs = `cmake-js@${devDependencies['cmake-js']}`;

// A copy of the package's JavaScript in a scratch directory, with the given binaries in place.
function scratchPackage(t, binaries = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-package-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of ['package.json', 'lib/index.js', 'lib/binary.js', 'scripts/install.js', 'scripts/prebuilds.js']) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const [file, source] of Object.entries(binaries)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (source === null) fs.writeFileSync(path.join(dir, file), 'not a shared object');
    else fs.copyFileSync(source, path.join(dir, file));
  }
  return dir;
}

function node(dir, args) {
  return spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8' });
}

test('require gives the addon exports unchanged', () => {
  const loaded = require(root);
  assert.equal(loaded, require('zelk_node'));
  assert.equal(Object.getPrototypeOf(loaded), Object.prototype);
  assert.deepEqual(Object.keys(loaded), Object.keys(require(built)));
});

test('the loader takes a local build first, then the bundled binary', (t) => {
  const bundledOnly = scratchPackage(t, { [`prebuilds/${platform}/zelk_node.node`]: built });
  const loaded = node(bundledOnly, ['-p', 'JSON.stringify(require("./lib/index.js").PaLevel)']);
  assert.equal(loaded.status, 0, loaded.stderr);
  assert.deepEqual(JSON.parse(loaded.stdout), { Min: 0, Low: 1, High: 2, Max: 3 });

  // A broken local build is tried (and fails) before the good bundled binary.
  const both = scratchPackage(t, {
    'build/Release/zelk_node.node': null,
    [`prebuilds/${platform}/zelk_node.node`]: built,
  });
  const local = node(both, ['-e', 'require("./lib/index.js")']);
  assert.notEqual(local.status, 0);
  assert.match(local.stderr, /build\/Release\/zelk_node\.node/);
});

test('with no binary the loader names every place it looked and the build command', (t) => {
  const dir = scratchPackage(t);
  const result = node(dir, [
    '-e',
    'try { require("./lib/index.js") } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })) }',
  ]);
  const { code, message } = JSON.parse(result.stdout);
  assert.equal(code, 'ERR_ZELK_NODE_NOT_BUILT');
  assert.ok(message.includes(path.join(dir, 'build', 'Release', 'zelk_node.node')), message);
  assert.ok(message.includes(path.join(dir, 'prebuilds', platform, 'zelk_node.node')), message);
  assert.ok(
    message.includes(`npx --yes ${cmakeJs} compile --target zelk_node --directory ${JSON.stringify(dir)}`),
    message,
  );
});

test('the install script keeps a bundled binary that loads, and builds otherwise', (t) => {
  const bundled = scratchPackage(t, {
    [`prebuilds/${platform}/zelk_node.node`]: built,
    [`prebuilds/${platform}/zelk_node_air.node`]: builtAir,
    [`prebuilds/${platform}/zelk_node_radio.node`]: builtRadio,
  });
  const kept = node(bundled, ['scripts/install.js']);
  assert.equal(kept.status, 0, kept.stderr);
  assert.match(kept.stdout, /using the bundled binary/);
  assert.equal(fs.existsSync(path.join(bundled, 'build')), false);

  // A bundled binary that does not load counts as none; with no cmake-js at hand to build, the
  // script fails and says what to do.
  const broken = scratchPackage(t, {
    [`prebuilds/${platform}/zelk_node.node`]: built,
    [`prebuilds/${platform}/zelk_node_air.node`]: null,
    [`prebuilds/${platform}/zelk_node_radio.node`]: builtRadio,
  });
  const failed = node(broken, ['scripts/install.js']);
  assert.equal(failed.status, 1);
  assert.match(failed.stderr, /zelk_node_air\.node .*does not load here/);
  assert.match(failed.stderr, /cmake-js, which builds one from source, is not installed/);
  assert.ok(failed.stderr.includes(`npm install zelk_node@${version} ${cmakeJs}`), failed.stderr);
});
