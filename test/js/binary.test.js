'use strict';

// The loader's choice of file, for hosts other than this one: which CPUs may take the bundled
// binaries, and what a board that may not is told. Nothing here loads a binary.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { resolveBinary, bundledRefusal, buildCommand } = require('../../lib/binary.js');
const { binaries } = require('../../scripts/prebuilds.js');

const root = path.join(__dirname, '..', '..');
const local = (name) => path.join(root, 'build', 'Release', `${name}.node`);
const bundled = (arch, name) => path.join(root, 'prebuilds', `linux-${arch}`, `${name}.node`);

test('only CPUs shown to run ARMv7 code may take the linux-arm binaries', () => {
  // [arm_version, machine, refused with]: null where the bundled binary may be loaded.
  const cases = [
    ['7', 'armv7l', null],
    ['7', undefined, null], // node built for ARMv7 runs, so the CPU does
    ['6', 'armv7l', null], // an ARMv6 node on an ARMv7 board (Raspberry Pi OS on a Pi 3)
    ['6', 'armv8l', null],
    ['6', 'aarch64', null], // a 32-bit userland under a 64-bit kernel
    ['6', 'armv6l', /ARMv6 board .*arm_version is "6", the machine is armv6l.*\(Raspberry Pi Zero, Zero W, 1\)/],
    ['6', undefined, /ARMv6 board .*arm_version is "6"\)/], // node before 18.9 has no os.machine()
    [undefined, 'armv6l', /ARMv6 board .*arm_version is absent, the machine is armv6l/],
    [undefined, undefined, /not known to run ARMv7 code .*arm_version is absent\)/],
    ['default', 'armv5tel', /not known to run ARMv7 code .*"default", the machine is armv5tel/],
  ];
  for (const [armVersion, machine, refused] of cases) {
    const refusal = bundledRefusal({ platform: 'linux', arch: 'arm', armVersion, machine });
    const label = `arm_version ${armVersion}, machine ${machine}`;
    if (refused === null) assert.equal(refusal, null, label);
    else assert.match(refusal ?? '', refused, label);
  }
  for (const arch of ['arm64', 'x64']) {
    assert.equal(bundledRefusal({ platform: 'linux', arch, armVersion: undefined, machine: undefined }), null);
  }
});

test('each host gets its own bundled binary, a local build before it, and ARMv6 only the local build', () => {
  const armv6 = { platform: 'linux', arch: 'arm', armVersion: '6', machine: 'armv6l' };
  const hosts = [
    [{ platform: 'linux', arch: 'arm', armVersion: '7', machine: 'armv7l' }, 'arm'],
    [{ platform: 'linux', arch: 'arm64', armVersion: undefined, machine: 'aarch64' }, 'arm64'],
    [armv6, null],
  ];
  const everyBundled = new Set(binaries.flatMap((name) => ['arm', 'arm64'].map((arch) => bundled(arch, name))));
  for (const [host, arch] of hosts) {
    for (const name of binaries) {
      const withBundled = resolveBinary(name, name, host, { exists: (file) => everyBundled.has(file) });
      if (arch === null) assert.equal(withBundled.file, undefined, `${name} on ARMv6`);
      else assert.equal(withBundled.file, bundled(arch, name), `${name} on ${arch}`);
      const withLocal = resolveBinary(name, name, host, { exists: (file) => file === local(name) || everyBundled.has(file) });
      assert.equal(withLocal.file, local(name), `${name} on ${host.arch}: the local build first`);
    }
  }
});

test('on ARMv6 the loader refuses the bundled binary with the reason and one command that builds all', () => {
  const armv6 = { platform: 'linux', arch: 'arm', armVersion: '6', machine: 'armv6l' };
  const { file, error } = resolveBinary('zelk_node_air', 'zelk_node/air', armv6, {
    exists: (file) => file !== local('zelk_node_air'), // the bundled file is there, and skipped
  });
  assert.equal(file, undefined);
  assert.equal(error.code, 'ERR_ZELK_NODE_NOT_BUILT');
  const { message } = error;
  assert.ok(message.startsWith('zelk_node/air: no native addon for linux-arm; looked for '), message);
  assert.ok(message.includes(local('zelk_node_air')), message);
  assert.ok(message.includes(`${path.join('prebuilds', 'linux-arm', 'zelk_node_air.node')} is not loaded because this is an ARMv6 board`), message);
  assert.ok(!message.includes(bundled('arm', 'zelk_node_air')), 'the skipped file is not among the places looked at');
  assert.ok(message.endsWith(`with \`${buildCommand(root)}\`.`), message);
  assert.match(buildCommand(root), /^npx --yes cmake-js@\S+ compile --target zelk_shipped --directory "/);
});
