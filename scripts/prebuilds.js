'use strict';

// What the package ships prebuilt, in one place: every CMake target in `binaries`, built for
// every architecture in `arches`, lands in prebuilds/linux-<arch>/<target>.node. The prebuild
// script, the tarball check, the symbol-version check and the foreign-architecture CI all loop
// over these lists. Shell scripts read them with
//   node scripts/prebuilds.js binaries | arches | field ARCH FIELD
const path = require('node:path');

const root = path.join(__dirname, '..');

const binaries = ['zelk_node', 'zelk_node_air', 'zelk_node_radio'];

// Keyed by Node's process.arch. `triple` is the prefix of Debian's cross tools and `toolchain` the
// CMake toolchain file that drives them (none for a native build); `debian` is the Debian
// architecture, `node` the architecture name of the official Node.js binaries, and `qemu` the
// qemu-user emulator that runs them on another host; `machine` is what readelf calls the
// architecture in the ELF header.
const arches = {
  x64: {
    triple: 'x86_64-linux-gnu',
    toolchain: null,
    debian: 'amd64',
    node: 'x64',
    qemu: 'x86_64',
    machine: 'Advanced Micro Devices X86-64',
  },
  arm64: {
    triple: 'aarch64-linux-gnu',
    toolchain: 'cmake/toolchains/aarch64-linux-gnu.cmake',
    debian: 'arm64',
    node: 'arm64',
    qemu: 'aarch64',
    machine: 'AArch64',
  },
  arm: {
    triple: 'arm-linux-gnueabihf',
    toolchain: 'cmake/toolchains/arm-linux-gnueabihf.cmake',
    debian: 'armhf',
    node: 'armv7l',
    qemu: 'arm',
    machine: 'ARM',
  },
};

// The oldest runtime every binary must load on: glibc 2.31 (Debian 11, Ubuntu 20.04) and GCC 10's
// libstdc++. Each entry is the newest version of that namespace a binary may require.
const floor = { GLIBC: '2.31', GLIBCXX: '3.4.28', CXXABI: '1.3.12', GCC: '10.0' };

function prebuiltPath(arch, binary) {
  return path.join(root, 'prebuilds', `linux-${arch}`, `${binary}.node`);
}

module.exports = { binaries, arches, floor, prebuiltPath };

if (require.main === module) {
  const [what, ...rest] = process.argv.slice(2);
  if (what === 'binaries') console.log(binaries.join('\n'));
  else if (what === 'arches') console.log(Object.keys(arches).join('\n'));
  else if (what === 'field' && arches[rest[0]] && rest[1] in arches[rest[0]]) {
    console.log(arches[rest[0]][rest[1]] ?? '');
  } else if (what === 'floor') {
    console.log(Object.entries(floor).map(([name, version]) => `${name} ${version}`).join('\n'));
  } else {
    console.error('usage: node scripts/prebuilds.js binaries | arches | floor | field ARCH FIELD');
    process.exit(2);
  }
}
