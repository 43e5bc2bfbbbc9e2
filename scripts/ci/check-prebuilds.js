'use strict';

// Checks the prebuilt binaries under DIR/prebuilds (DIR defaults to the repository; pack-smoke
// passes an unpacked tarball): every binary of scripts/prebuilds.js is there for every
// architecture, is an ELF object of that architecture, is stripped, and requires no symbol
// version newer than the floor (glibc 2.31, GCC 10's libstdc++); the 32-bit ARM ones need no more
// than ARMv7 with VFPv3-D16 (readelf -A), which every board the loader gives them to runs. Prints,
// per binary, the newest version it needs of each namespace, as `objdump -T` lists them.
//   node scripts/ci/check-prebuilds.js [DIR]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { binaries, arches, floor } = require('../prebuilds.js');

const dir = path.resolve(process.argv[2] ?? path.join(__dirname, '..', '..'));

function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  }
  return 0;
}

function tool(triple, name) {
  // The host's binutils read only the host's architecture; Debian's cross binutils come with
  // the cross compilers.
  return triple === 'x86_64-linux-gnu' && process.arch === 'x64' ? name : `${triple}-${name}`;
}

// readelf's names of the ARM architectures and floating-point units every ARMv7-A board with
// hardware floating point (Debian armhf's baseline) runs.
const armUpToV7 = new Set(['v4', 'v4T', 'v5T', 'v5TE', 'v5TEJ', 'v6', 'v6KZ', 'v6T2', 'v6K', 'v7']);
const fpUpToV7 = new Set(['VFPv1', 'VFPv2', 'VFPv3-D16']);

const problems = [];
for (const [arch, { triple, machine }] of Object.entries(arches)) {
  for (const binary of binaries) {
    const file = path.join(dir, 'prebuilds', `linux-${arch}`, `${binary}.node`);
    const name = path.relative(dir, file);
    if (!fs.existsSync(file)) {
      problems.push(`${name}: missing`);
      continue;
    }
    const header = execFileSync('readelf', ['-h', '-S', '-W', file], { encoding: 'utf8' });
    const found = /^\s*Machine:\s*(.+?)\s*$/m.exec(header)?.[1];
    if (found !== machine) problems.push(`${name}: built for ${found}, not ${machine}`);
    if (/\]\s+\.symtab\s/.test(header)) problems.push(`${name}: not stripped`);
    if (machine === 'ARM') {
      // lib/binary.js hands the linux-arm binaries to every CPU that runs ARMv7 code (and to no
      // ARMv6 one), so they must need nothing newer.
      const attributes = execFileSync('readelf', ['-A', file], { encoding: 'utf8' });
      const cpu = /Tag_CPU_arch: (\S+)/.exec(attributes)?.[1];
      const fp = /Tag_FP_arch: (.+)/.exec(attributes)?.[1].trim();
      if (!armUpToV7.has(cpu)) problems.push(`${name}: Tag_CPU_arch is ${cpu}, not ARMv7 or older`);
      if (fp !== undefined && !fpUpToV7.has(fp)) problems.push(`${name}: Tag_FP_arch is ${fp}, beyond VFPv3-D16`);
      console.log(`${name}: Tag_CPU_arch ${cpu}, Tag_FP_arch ${fp ?? 'none'}`);
    }

    const dynamic = execFileSync(tool(triple, 'objdump'), ['-T', file], { encoding: 'utf8' });
    const newest = {};
    // Only the undefined symbols are requirements; a defined one carries its own version.
    for (const line of dynamic.split('\n').filter((entry) => entry.includes('*UND*'))) {
      const match = /\(?\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9][0-9.]*)\)?\s+(\S+)$/.exec(line);
      if (match === null) continue;
      const [, space, version, symbol] = match;
      if (newest[space] === undefined || compareVersions(version, newest[space].version) > 0) {
        newest[space] = { version, symbol };
      }
      if (compareVersions(version, floor[space]) > 0) {
        problems.push(`${name}: ${symbol} needs ${space}_${version}, newer than ${space}_${floor[space]}`);
      }
    }
    const summary = Object.entries(newest)
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([space, { version, symbol }]) => `${space}_${version} (${symbol})`)
      .join(', ');
    console.log(`${name}: ${fs.statSync(file).size} bytes; newest: ${summary}`);
  }
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-prebuilds: ${problem}`);
  process.exit(1);
}
const limits = Object.entries(floor).map(([space, version]) => `${space}_${version}`).join(', ');
console.log(`check-prebuilds: every binary is present, stripped and within ${limits}`);
