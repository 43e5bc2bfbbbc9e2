'use strict';

// `npm run lint`: checks every C and C++ file that git tracks.
//   node scripts/lint.js format         clang-format: every file is formatted as .clang-format says
//   node scripts/lint.js format --fix   rewrites the files that are not (`npm run format`)
//   node scripts/lint.js tidy           clang-tidy with .clang-tidy, findings are errors, and every
//                                       NOLINT marker names checks that .clang-tidy enables
//   node scripts/lint.js                both
// The files are taken from `git ls-files`, so new ones are checked without being listed here.
// clang-tidy reads the compile commands of a host build configured with clang in build-lint/.
//
// Environment: CLANG_FORMAT and CLANG_TIDY choose the tools (default clang-format-14 or
// clang-format, clang-tidy-14 or clang-tidy: CI uses version 14, whose formatting is the
// reference); LINT_JOBS the number of clang-tidy processes (default 8).
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build-lint');
const SOURCE_PATTERNS = ['*.c', '*.cc', '*.cpp', '*.cxx', '*.h', '*.hh', '*.hpp'];
const TRANSLATION_UNIT = /\.(c|cc|cpp|cxx)$/;
const REFERENCE_VERSION = 14;

function capture(command, args) {
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (result.error) throw result.error;
  return result;
}

function trackedSources() {
  const result = capture('git', ['ls-files', '-z', '--', ...SOURCE_PATTERNS]);
  if (result.status !== 0) throw new Error(`git ls-files failed: ${result.stderr}`);
  return result.stdout.split('\0').filter(Boolean);
}

// The tool of that name, preferring the reference version; warns when another version is used,
// whose formatting or findings may differ from CI's.
function tool(variable, name) {
  let command = process.env[variable];
  if (!command) {
    const versioned = `${name}-${REFERENCE_VERSION}`;
    command = capture('sh', ['-c', `command -v ${versioned}`]).status === 0 ? versioned : name;
  }
  const version = spawnSync(command, ['--version'], { encoding: 'utf8' });
  if (version.error) {
    console.error(`lint: ${command} not found (install ${name} ${REFERENCE_VERSION}, or set ${variable})`);
    process.exit(1);
  }
  const major = Number(/version (\d+)/.exec(version.stdout)?.[1]);
  if (major !== REFERENCE_VERSION) {
    console.warn(`lint: ${command} is version ${major}; CI uses ${REFERENCE_VERSION}, whose results count`);
  }
  return command;
}

function format({ fix }) {
  const clangFormat = tool('CLANG_FORMAT', 'clang-format');
  const files = trackedSources();
  const args = fix ? ['-i', ...files] : ['--dry-run', '--Werror', ...files];
  const result = spawnSync(clangFormat, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    console.error('lint: clang-format: files differ from .clang-format; `npm run format` rewrites them');
    return false;
  }
  console.log(`lint: clang-format: ${files.length} files ${fix ? 'formatted' : 'as .clang-format says'}`);
  return true;
}

// Configures the host build with clang for its compile commands (nothing is compiled), fuzz
// targets and benchmark included. A file that several targets build with other definitions (the
// addon, its test build and its bench build) is checked in each variant, since each compiles code
// of its own; commands that differ only in their object file are kept once.
function compileCommands() {
  const cc = process.env.CC ?? 'clang';
  const cxx = process.env.CXX ?? 'clang++';
  const configure = capture('cmake', [
    '-S', root, '-B', buildDir,
    `-DCMAKE_C_COMPILER=${cc}`, `-DCMAKE_CXX_COMPILER=${cxx}`,
    '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON', '-DZELK_FUZZ=ON',
  ]);
  if (configure.status !== 0) {
    process.stderr.write(configure.stdout + configure.stderr);
    throw new Error('lint: cmake could not configure build-lint/');
  }
  const commands = JSON.parse(fs.readFileSync(path.join(buildDir, 'compile_commands.json'), 'utf8'));
  const variants = new Map();
  for (const entry of commands) {
    const file = path.relative(root, path.resolve(entry.directory, entry.file)).split(path.sep).join('/');
    const flags = (entry.command ?? entry.arguments.join(' ')).replace(/\s-o\s+\S+/, '').replace(/\S+\.o\b/g, '');
    variants.set(`${file}\0${flags}`, { file, entry });
  }
  const dir = path.join(buildDir, 'tidy');
  fs.mkdirSync(dir, { recursive: true });
  const kept = [...variants.values()];
  fs.writeFileSync(path.join(dir, 'compile_commands.json'), JSON.stringify(kept.map(({ entry }) => entry), null, 1));
  return { dir, files: new Set(kept.map(({ file }) => file)), variants: kept.length };
}

// The checks that .clang-tidy enables, as clang-tidy lists them.
function enabledChecks(clangTidy) {
  const result = capture(clangTidy, ['--list-checks', path.join(root, 'CMakeLists.txt')]);
  if (result.status !== 0) throw new Error(`lint: ${clangTidy} --list-checks failed: ${result.stderr}`);
  return new Set(
    result.stdout
      .split('\n')
      .slice(1)
      .map((line) => line.trim())
      .filter(Boolean),
  );
}

// Every NOLINT, NOLINTNEXTLINE, NOLINTBEGIN and NOLINTEND names the checks it silences, and each
// is one that .clang-tidy enables: a bare marker would silence everything, and one naming a check
// that never runs silences nothing.
function nolintProblems(files, checks) {
  const problems = [];
  for (const file of files) {
    const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
    for (const [index, line] of lines.entries()) {
      for (const match of line.matchAll(/\bNOLINT(NEXTLINE|BEGIN|END)?\b(\(([^)]*)\))?/g)) {
        const where = `${file}:${index + 1}`;
        if (match[2] === undefined) {
          problems.push(`${where}: ${match[0]} names no check; write ${match[0]}(check-name)`);
          continue;
        }
        for (const name of match[3].split(',').map((check) => check.trim())) {
          if (!checks.has(name)) problems.push(`${where}: ${match[0]} names ${name}, which .clang-tidy does not enable`);
        }
      }
    }
  }
  return problems;
}

function runPool(jobs, limit) {
  return new Promise((resolve) => {
    const results = new Array(jobs.length);
    let next = 0;
    let running = 0;
    const start = () => {
      if (next === jobs.length && running === 0) return resolve(results);
      while (running < limit && next < jobs.length) {
        const index = next++;
        running++;
        jobs[index]().then((result) => {
          results[index] = result;
          running--;
          start();
        });
      }
    };
    start();
  });
}

function tidyFile(clangTidy, dir, file) {
  return () =>
    new Promise((resolve) => {
      const child = spawn(clangTidy, ['-p', dir, '--quiet', file], { cwd: root });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      child.on('error', (error) => resolve({ file, status: 1, output: String(error) }));
      child.on('close', (status) => resolve({ file, status, output }));
    });
}

async function tidy() {
  const clangTidy = tool('CLANG_TIDY', 'clang-tidy');
  const sources = trackedSources();
  const problems = nolintProblems(sources, enabledChecks(clangTidy));

  const { dir, files, variants } = compileCommands();
  const units = sources.filter((file) => TRANSLATION_UNIT.test(file));
  // A tracked source that no target compiles would pass unchecked.
  for (const file of units) {
    if (!files.has(file)) problems.push(`${file}: no target of the build compiles it, so clang-tidy cannot check it`);
  }
  const jobs = Math.max(1, Number(process.env.LINT_JOBS ?? Math.min(8, os.cpus().length)));
  const started = Date.now();
  const results = await runPool(
    units.filter((file) => files.has(file)).map((file) => tidyFile(clangTidy, dir, file)),
    jobs,
  );
  let failed = 0;
  for (const { file, status, output } of results) {
    // Everything but the count of warnings in system headers that clang-tidy leaves out.
    const shown = output
      .split('\n')
      .filter((line) => line && !/^\d+ warnings? (and \d+ errors? )?generated\.$/.test(line))
      .join('\n');
    if (status !== 0 || shown) {
      failed++;
      console.error(`----- ${file}\n${shown || `clang-tidy exited with ${status}`}`);
    }
  }
  for (const problem of problems) console.error(`lint: ${problem}`);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(
    `lint: clang-tidy: ${results.length} files (${variants} compile commands) in ${seconds} s ` +
      `with ${jobs} jobs, ${failed} with findings`,
  );
  return failed === 0 && problems.length === 0;
}

async function main() {
  const [what = 'all', ...flags] = process.argv.slice(2);
  const fix = flags.includes('--fix');
  if (!['all', 'format', 'tidy'].includes(what)) {
    console.error('usage: node scripts/lint.js [format [--fix] | tidy]');
    process.exit(2);
  }
  let ok = true;
  if (what !== 'tidy') ok = format({ fix }) && ok;
  if (what !== 'format') ok = (await tidy()) && ok;
  process.exit(ok ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
