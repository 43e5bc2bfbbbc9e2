'use strict';

// The package around the addon: what require gives, where the loader looks and what it says when
// it finds nothing, and the install script's choice between the bundled binaries and a build.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binaries } = require('../../scripts/prebuilds.js');

const root = path.join(__dirname, '..', '..');
const builtFile = (binary) => path.join(root, 'build', 'Release', `${binary}.node`);
const built = builtFile('zelk_node');
const platform = `${process.platform}-${process.arch}`;
const { version, devDependencies } = require('../../package.json');
const cmakeJs = `cmake-js@${devDependencies['cmake-js']}`;

// Every shipped binary, as this platform's bundled file and as this repository's build of it.
const bundledAsBuilt = () =>
  Object.fromEntries(binaries.map((binary) => [`prebuilds/${platform}/${binary}.node`, builtFile(binary)]));

// A stand-in for cmake-js in a scratch package: records its arguments in cmake-js.json and "builds"
// build/Release/<binary>.node for every shipped binary by copying this repository's build.
const fakeCmakeJs = `
const fs = require('node:fs');
const path = require('node:path');
fs.writeFileSync('cmake-js.json', JSON.stringify(process.argv.slice(2)));
fs.mkdirSync(path.join('build', 'Release'), { recursive: true });
for (const binary of require(path.resolve('scripts', 'prebuilds.js')).binaries) {
  fs.copyFileSync(path.join(${JSON.stringify(root)}, 'build', 'Release', binary + '.node'),
    path.join('build', 'Release', binary + '.node'));
}
`;

// A copy of the package's JavaScript in a scratch directory, with the given files in place: a
// path to copy, null for a file that is not a shared object, or { text } for the text given.
function scratchPackage(t, files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-package-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of ['package.json', 'lib/index.js', 'lib/binary.js', 'scripts/install.js', 'scripts/prebuilds.js']) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const [file, source] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (source === null) fs.writeFileSync(path.join(dir, file), 'not a shared object');
    else if (typeof source === 'object') fs.writeFileSync(path.join(dir, file), source.text);
    else fs.copyFileSync(source, path.join(dir, file));
  }
  return dir;
}

function node(dir, args) {
  return spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8' });
}

// Runs the install script's install() in `dir`, on `host` if given, with `loadScript` as the child's
// way of loading a binary if given.
function install(dir, { host, loadScript } = {}) {
  const driver = `
    const { install, loadsInChild } = require('./scripts/install.js');
    const host = ${JSON.stringify(host ?? null)};
    const loadScript = ${JSON.stringify(loadScript ?? null)};
    process.exitCode = install({
      ...(host && { host }),
      ...(loadScript && { check: (file) => loadsInChild(file, loadScript) }),
    });`;
  return node(dir, ['-e', driver]);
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
    message.includes(`npx --yes ${cmakeJs} compile --target zelk_shipped --directory ${JSON.stringify(dir)}`),
    message,
  );
});

test('the install script keeps bundled binaries that load, and builds otherwise', (t) => {
  const bundled = scratchPackage(t, bundledAsBuilt());
  const kept = node(bundled, ['scripts/install.js']);
  assert.equal(kept.status, 0, kept.stderr);
  assert.match(kept.stdout, /using the bundled binaries/);
  assert.equal(fs.existsSync(path.join(bundled, 'build')), false);

  // A bundled binary that does not load counts as none; with no cmake-js at hand to build, the
  // script fails and says what to do.
  const last = binaries.at(-1);
  const broken = scratchPackage(t, { ...bundledAsBuilt(), [`prebuilds/${platform}/${last}.node`]: null });
  const failed = node(broken, ['scripts/install.js']);
  assert.equal(failed.status, 1);
  assert.ok(failed.stderr.includes(`${last}.node for ${platform} does not load here`), failed.stderr);
  assert.match(failed.stderr, /cmake-js, which builds them, is not installed/);
  assert.ok(failed.stderr.includes(`npm install zelk_node@${version} ${cmakeJs}`), failed.stderr);
});

test('a bundled binary that kills node when loaded is reported, and every binary is built instead', (t) => {
  // The check's child dies on SIGILL, as an ARMv7 binary on an ARMv6 CPU does; the script itself
  // lives on to build.
  const dir = scratchPackage(t, {
    ...bundledAsBuilt(),
    'node_modules/cmake-js/bin/cmake-js': { text: fakeCmakeJs },
  });
  const result = install(dir, { loadScript: 'process.kill(process.pid, "SIGILL")' });
  assert.equal(result.status, 1, result.stderr);
  assert.ok(
    result.stderr.includes(`the bundled ${binaries[0]}.node for ${platform} does not load here (loading it killed node with SIGILL)`),
    result.stderr,
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'cmake-js.json'), 'utf8')), ['compile', '--target', 'zelk_shipped']);
  // The builds are checked the same way, so this stand-in for loading fails them too.
  assert.match(result.stderr, /the build from source gave no \w+\.node that loads: loading it killed node with SIGILL/);
});

test('on an ARMv6 board the install builds every binary from source and says why', (t) => {
  // The bundled linux-arm files would not even load here: the script must not try them.
  const dir = scratchPackage(t, {
    ...Object.fromEntries(binaries.map((binary) => [`prebuilds/linux-arm/${binary}.node`, null])),
    'node_modules/cmake-js/bin/cmake-js': { text: fakeCmakeJs },
  });
  const host = { platform: 'linux', arch: 'arm', armVersion: '6', machine: 'armv6l' };
  const result = install(dir, { host });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stderr, /the bundled binaries for linux-arm are not used: this is an ARMv6 board/);
  assert.doesNotMatch(result.stderr, /does not load here/);
  assert.ok(result.stdout.includes(`building ${binaries.join(', ')} from source`), result.stdout);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'cmake-js.json'), 'utf8')), ['compile', '--target', 'zelk_shipped']);
  for (const binary of binaries) assert.ok(fs.existsSync(path.join(dir, 'build', 'Release', `${binary}.node`)), binary);

  // Without cmake-js the same board is told why and what to install.
  fs.rmSync(path.join(dir, 'node_modules'), { recursive: true });
  const bare = install(dir, { host });
  assert.equal(bare.status, 1);
  assert.match(bare.stderr, /ARMv6 board[^]*must be built from source here/);
  assert.ok(bare.stderr.includes(`npm install zelk_node@${version} ${cmakeJs}`), bare.stderr);
});
