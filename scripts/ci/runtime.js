'use strict';

// Prints the C library and the libstdc++ that this node runs on, as one line for CI logs:
//   runtime: glibc 2.31 libstdc++.so.6.0.28
// Under qemu-user the mapped file names are those of the library root that qemu was given.
const fs = require('node:fs');

const glibc = process.report.getReport().header.glibcVersionRuntime ?? 'none';
const maps = fs.readFileSync('/proc/self/maps', 'utf8');
const libstdcxx = /libstdc\+\+\.so[.0-9]*/.exec(maps)?.[0] ?? 'none';
console.log(`runtime: glibc ${glibc} ${libstdcxx}`);
