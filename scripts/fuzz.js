'use strict';

// `npm run fuzz`: builds the libFuzzer targets with clang in build-fuzz/ and runs each for
// FUZZ_SECONDS (default 60) from its seed corpus in fuzz/corpus/<target>/. New inputs go to
// build-fuzz/corpus/<target>/, crashing inputs to fuzz/artifacts/. Fails on the first finding.
//   FUZZ_SECONDS=10 npm run fuzz            a short run, as CI does
//   FUZZ_TARGETS=url_compress npm run fuzz  only the named targets (comma-separated)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build-fuzz');
const targets = ['url_compress', 'url_decompress', 'temperature_encode', 'radio_ops', 'air_decode', 'air_roundtrip'];
const seconds = Number(process.env.FUZZ_SECONDS ?? 60);
const chosen = process.env.FUZZ_TARGETS ? process.env.FUZZ_TARGETS.split(',') : targets;

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
  return result;
}

for (const name of chosen) {
  if (!targets.includes(name)) throw new Error(`no fuzz target named ${name}`);
}
if (!(seconds > 0)) throw new Error(`FUZZ_SECONDS must be a positive number, not ${seconds}`);

run('cmake', [
  '-S', root, '-B', buildDir,
  `-DCMAKE_C_COMPILER=${process.env.CC ?? 'clang'}`,
  `-DCMAKE_CXX_COMPILER=${process.env.CXX ?? 'clang++'}`,
  '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
  '-DZELK_FUZZ=ON',
]);
run('cmake', ['--build', buildDir, '--target', 'zelk_fuzzers', '--parallel']);

const artifacts = path.join(root, 'fuzz', 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });
const summary = [];
for (const name of chosen) {
  const workCorpus = path.join(buildDir, 'corpus', name);
  fs.mkdirSync(workCorpus, { recursive: true });
  const result = spawnSync(
    path.join(buildDir, 'fuzz', `fuzz_${name}`),
    [
      `-max_total_time=${seconds}`,
      '-print_final_stats=1',
      `-artifact_prefix=${artifacts}${path.sep}${name}-`,
      workCorpus,
      path.join(root, 'fuzz', 'corpus', name),
    ],
    { cwd: root, encoding: 'utf8', stdio: ['ignore', 'inherit', 'pipe'] },
  );
  if (result.error) throw result.error;
  const runs = /stat::number_of_executed_units:\s*(\d+)/.exec(result.stderr)?.[1] ?? '?';
  summary.push({ target: name, seconds, runs, status: result.status === 0 ? 'clean' : 'FOUND' });
  if (result.status !== 0) {
    process.stderr.write(result.stderr);
    console.table(summary);
    process.exit(1);
  }
}
console.table(summary);
