'use strict';

// Finds and loads one of the package's native binaries: a local build comes first (developers
// rebuilding the sources, or the install script's build on a board without a usable bundled
// binary), then the binary bundled in the package for this platform, unless this CPU cannot run
// it. The install script makes its choice with the same functions.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

// What the choice depends on. `armVersion` is the ARM architecture node was built for (a node built
// for ARMv7 that runs proves the CPU runs ARMv7 code); `machine` is the kernel's name for the CPU
// (uname -m: armv6l on an ARM1176, armv7l, or aarch64 under a 64-bit kernel), which node has from
// 18.9 on.
function currentHost() {
  return {
    platform: process.platform,
    arch: process.arch,
    armVersion: process.config.variables.arm_version,
    machine: typeof os.machine === 'function' ? os.machine() : undefined,
  };
}

// Why the bundled binaries must not be loaded on `host`, or null when they may. The linux-arm
// binaries are ARMv7 code (Thumb-2, VFPv3-D16), which an ARMv6 CPU (ARM1176: Raspberry Pi Zero,
// Zero W, 1) cannot execute: loading one kills the process with a signal, not an Error. So they are
// taken only when the host shows that its CPU runs ARMv7; a host that cannot show it builds from
// source, which is slow but always safe.
function bundledRefusal({ arch, armVersion, machine }) {
  if (arch !== 'arm') return null;
  if (Number(armVersion) >= 7) return null;
  if (/^(armv([7-9]|[1-9]\d)|aarch64|arm64)/.test(machine ?? '')) return null;
  const facts =
    `process.config.variables.arm_version is ${armVersion === undefined ? 'absent' : JSON.stringify(armVersion)}` +
    (machine === undefined ? '' : `, the machine is ${machine}`);
  if (String(armVersion) === '6' || /^armv6/.test(machine ?? '')) {
    return (
      `this is an ARMv6 board (${facts}): the bundled linux-arm binaries are ARMv7 code, which ARMv6 ` +
      'CPUs (Raspberry Pi Zero, Zero W, 1) cannot run'
    );
  }
  return `this CPU is not known to run ARMv7 code (${facts}), which the bundled linux-arm binaries are`;
}

// Where binary `name` may come from on `host`, in the package at `dir`: `candidates` in the order
// to try, and `bundled` with `refusal` (null, or why the bundled file is left out of them).
function chooseBinary(name, host = currentHost(), dir = root) {
  const local = path.join(dir, 'build', 'Release', `${name}.node`);
  const bundled = path.join(dir, 'prebuilds', `${host.platform}-${host.arch}`, `${name}.node`);
  const refusal = bundledRefusal(host);
  return { candidates: refusal === null ? [local, bundled] : [local], bundled, refusal };
}

// The one command that builds every binary the package ships (CMake's zelk_shipped target), in
// place. npx takes cmake-js from the package's own node_modules when it is there (a clone), and
// fetches it otherwise: an installed package does not carry the build tools.
function buildCommand(dir = root) {
  const { devDependencies } = require('../package.json');
  return (
    `npx --yes cmake-js@${devDependencies['cmake-js']} compile --target zelk_shipped ` +
    `--directory ${JSON.stringify(dir)}`
  );
}

// The file to load for `name` on `host`, or an ERR_ZELK_NODE_NOT_BUILT error saying where it
// looked, what it left out and why, and how to build. `exists` is injectable for tests.
function resolveBinary(name, label, host = currentHost(), { dir = root, exists = fs.existsSync } = {}) {
  const { candidates, bundled, refusal } = chooseBinary(name, host, dir);
  const found = candidates.find((file) => exists(file));
  if (found !== undefined) return { file: found };
  const skipped = refusal === null ? '' : ` ${path.relative(dir, bundled)} is not loaded because ${refusal}.`;
  const error = new Error(
    `${label}: no native addon for ${host.platform}-${host.arch}; looked for ${candidates.join(' and ')}.` +
      `${skipped} Build the package's binaries from source (needs CMake 3.19 or later and a C++20 ` +
      `compiler) with \`${buildCommand(dir)}\`.`,
  );
  error.code = 'ERR_ZELK_NODE_NOT_BUILT';
  return { error };
}

// `name` is the binary's CMake target and file name; `label` names the module in the error.
function loadBinary(name, label) {
  const { file, error } = resolveBinary(name, label);
  if (error !== undefined) throw error;
  return require(file);
}

module.exports = { loadBinary, resolveBinary, chooseBinary, bundledRefusal, buildCommand, currentHost };
