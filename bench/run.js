'use strict';

// `npm run bench`: every member of the module against its control (bench/control/control.c, the
// same Node-API calls in plain C), in three runs:
//
//   time         in this process, members and controls interleaved in rounds; median ns/op
//   callgrind    instructions per operation, counted in child processes under valgrind
//   memory       a million instances made and dropped, twice, in a child process per class
//
// Flags: --rounds=N, --target=MS (per sample), --only=REGEX (rows of every run),
//        --callgrind=REGEX|all|none, --jobs=N (parallel valgrind children), --no-time, --no-memory,
//        --control-as-member (a check of the harness itself: the control stands in for both
//        builds, so every row runs and every ratio should come out near 1).
// Members whose export is missing (or whose control is) are skipped with a note.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { candidates, extras, instances } = require('./candidates');

const root = path.join(__dirname, '..');
const release = path.join(root, 'build', 'Release');

const args = Object.fromEntries(
  process.argv.slice(2).map((arg) => {
    const [key, ...value] = arg.replace(/^--/, '').split('=');
    return [key, value.length === 0 ? true : value.join('=')];
  }),
);

function loadModules() {
  const load = (file) => (fs.existsSync(file) ? require(file) : null);
  if (args['control-as-member']) {
    const control = load(path.join(release, 'zelk_bench_control.node'));
    return { production: control, testing: control, control };
  }
  return {
    // The production build through the package's own loader.
    production: require(root),
    // BlePayload instances only come from native code: the bench build is the production build
    // plus makeBlePayload, without the test build's fault-injection seam.
    testing: load(path.join(release, 'zelk_node_bench.node')),
    control: load(path.join(release, 'zelk_bench_control.node')),
  };
}

// Compiles one side into a loop of its own: run(n) gives the accumulated result of n operations.
function compile(modules, side) {
  const m = modules[side.module];
  if (m === null) return { missing: `build/Release has no ${side.module} build` };
  if (!side.needs(m)) return { missing: `not exported by the ${side.module} build` };
  const source = `${side.setup}
    return function run(n) {
      let acc = 0;
      for (let i = 0; i < n; i++) { ${side.body} }
      ${side.after ?? ''}
      return acc;
    };`;
  return { run: new Function('m', 'B', source)(m, Buffer) };
}

// Both sides of every candidate that can run; the others with the reason.
function prepare(modules, only) {
  const ready = [];
  const skipped = [];
  for (const candidate of [...candidates, ...extras]) {
    if (only && !only.test(candidate.name)) continue;
    const member = compile(modules, candidate.member);
    const control = compile(modules, candidate.control);
    const missing = member.missing ?? control.missing;
    if (missing) skipped.push({ name: candidate.name, why: missing });
    else ready.push({ name: candidate.name, member: member.run, control: control.run });
  }
  return { ready, skipped };
}

const gc = globalThis.gc ?? (() => {});
const immediate = () => new Promise((resolve) => setImmediate(resolve));
let sink = 0;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function timeOnce(run, n) {
  gc();
  const start = process.hrtime.bigint();
  sink += run(n);
  return Number(process.hrtime.bigint() - start) / n;
}

// Warms both sides up and picks one operation count for both that takes about `targetMs`.
function calibrate(entry, targetMs) {
  for (let k = 0; k < 20; k++) {
    sink += entry.member(500);
    sink += entry.control(500);
  }
  const ns = Math.max(timeOnce(entry.member, 20000), timeOnce(entry.control, 20000));
  return Math.min(2_000_000, Math.max(2000, Math.round((targetMs * 1e6) / ns)));
}

const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

function table(headers, rows) {
  const widths = headers.map((h, c) => Math.max(h.length, ...rows.map((r) => `${r[c]}`.length)));
  const pad = (cell, c) => (c === 0 ? `${cell}`.padEnd(widths[c]) : `${cell}`.padStart(widths[c]));
  const line = (cells) => cells.map(pad).join('  ');
  console.log(line(headers));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const row of rows) console.log(line(row));
}

function noteSkipped(skipped) {
  for (const { name, why } of skipped) console.log(`  skipped ${name}: ${why}`);
}

async function timeRun(modules, only) {
  const rounds = Number(args.rounds ?? 21);
  const { ready, skipped } = prepare(modules, only);
  console.log(`\n## Time: median ns/op over ${rounds} rounds, member and control interleaved\n`);
  noteSkipped(skipped);
  if (ready.length === 0) return;
  for (const entry of ready) {
    entry.n = calibrate(entry, Number(args.target ?? 4));
    entry.samples = { member: [], control: [] };
    await immediate();
  }
  for (let round = 0; round < rounds; round++) {
    for (const entry of ready) {
      const order = round % 2 === 0 ? ['member', 'control'] : ['control', 'member'];
      for (const side of order) entry.samples[side].push(timeOnce(entry[side], entry.n));
      await immediate(); // wrap and external-buffer finalisers run here, outside the timing
    }
  }
  // The ratio pairs the two samples of each round, taken back to back, so that the machine's
  // drift between rounds cancels; its median is the figure to read.
  const rows = ready.map((entry) => {
    const { member, control } = entry.samples;
    const range = `${fmt(Math.min(...member))}–${fmt(Math.max(...member))}`;
    const paired = median(member.map((ns, k) => ns / control[k]));
    return [entry.name, fmt(median(member)), range, fmt(median(control)), fmt(paired, 2), entry.n];
  });
  console.log('');
  table(['member', 'median ns', 'range ns', 'control ns', 'ratio', 'ops/sample'], rows);
}

// ---- Instructions per operation

const CALLGRIND_ITERATIONS = 20000;

// Child: runs each named candidate's two sides, each between calls of the control's mark(),
// on which valgrind dumps its counters: a zero-iteration interval, then a counted one.
async function callgrindChild(modules) {
  const names = new Set(JSON.parse(args.names));
  const { ready } = prepare(modules, null);
  const mark = modules.control.mark;
  let marks = 0;
  const plan = [];
  for (const entry of ready.filter((e) => names.has(e.name))) {
    for (const side of ['member', 'control']) {
      const run = entry[side];
      for (let k = 0; k < 40; k++) sink += run(500);
      await immediate();
      gc();
      mark();
      sink += run(0);
      mark();
      sink += run(CALLGRIND_ITERATIONS);
      mark();
      marks += 3;
      plan.push({ name: entry.name, side, base: marks - 1, counted: marks });
    }
  }
  process.stdout.write(JSON.stringify({ plan, sink }));
}

function collected(file) {
  const match = /^summary:\s*(\d+)/m.exec(fs.readFileSync(file, 'utf8'));
  if (!match) throw new Error(`no summary in ${file}`);
  return Number(match[1]);
}

function runChild(command, childArgs) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, childArgs, { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => (stdout += data));
    child.stderr.on('data', (data) => (stderr += data));
    child.on('error', reject);
    child.on('close', (code) =>
      code === 0 ? resolve(stdout) : reject(new Error(`${command} exited ${code}:\n${stderr.slice(-2000)}`)),
    );
  });
}

async function callgrindRun(modules, only) {
  const choice = args.callgrind ?? 'all';
  if (choice === 'none') return;
  const filter = choice === 'all' ? only : new RegExp(choice);
  const { ready, skipped } = prepare(modules, filter);
  console.log(`\n## Instructions per operation under callgrind (${CALLGRIND_ITERATIONS} counted ops)\n`);
  noteSkipped(skipped);
  if (ready.length === 0) return;
  const jobs = Math.max(1, Number(args.jobs ?? Math.min(6, Math.floor(os.cpus().length / 2))));
  const groups = Array.from({ length: Math.min(jobs, ready.length) }, () => []);
  ready.forEach((entry, k) => groups[k % groups.length].push(entry.name));
  const results = new Map();
  await Promise.all(
    groups.map(async (names) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-callgrind-'));
      try {
        const out = await runChild('valgrind', [
          '--tool=callgrind',
          '--dump-before=zelk_bench_callgrind_mark',
          `--callgrind-out-file=${path.join(dir, 'out')}`,
          process.execPath,
          // One thread: no concurrent compilation or GC to make the counts wander.
          '--single-threaded',
          '--expose-gc',
          __filename,
          '--child=callgrind',
          ...(args['control-as-member'] ? ['--control-as-member'] : []),
          `--names=${JSON.stringify(names)}`,
        ]);
        const { plan } = JSON.parse(out);
        for (const { name, side, base, counted } of plan) {
          const ir =
            (collected(path.join(dir, `out.${counted}`)) - collected(path.join(dir, `out.${base}`))) /
            CALLGRIND_ITERATIONS;
          if (!results.has(name)) results.set(name, {});
          results.get(name)[side] = ir;
        }
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    }),
  );
  const rows = ready.map(({ name }) => {
    const { member, control } = results.get(name);
    return [name, fmt(member, 0), fmt(control, 0), fmt(member / control, 3)];
  });
  table(['member', 'instr/op', 'control instr/op', 'ratio'], rows);
}

// ---- Memory

const COUNT = 1_000_000;

function snapshot() {
  const { rss, external, heapUsed } = process.memoryUsage();
  return { rss, external, heapUsed };
}

// Child: a million instances made, held (the peak), dropped, collected synchronously, and then
// collected again after the event loop has turned; two cycles.
async function memoryChild(modules) {
  const item = instances[Number(args.index)];
  const m = args.side === 'control' ? modules.control : modules[item.module];
  const make = args.side === 'control' ? (item.control ?? item.make) : item.make;
  const create = new Function('m', 'B', `${item.setup ?? ''} return () => ${make};`)(m, Buffer);
  const settle = async () => {
    for (let k = 0; k < 3; k++) {
      await immediate();
      gc();
    }
  };
  await settle();
  const cycles = [];
  for (let cycle = 0; cycle < 2; cycle++) {
    const before = snapshot();
    let held = new Array(COUNT);
    for (let i = 0; i < COUNT; i++) held[i] = create();
    const peak = snapshot();
    held = null;
    gc();
    const unturned = snapshot();
    await settle();
    cycles.push({ before, peak, unturned, after: snapshot() });
  }
  process.stdout.write(JSON.stringify(cycles));
}

const MB = (bytes) => fmt(bytes / 2 ** 20, 1);

async function memoryRun(modules, only) {
  if (args['no-memory']) return;
  console.log(`\n## Memory: ${COUNT} instances made and dropped, two cycles (RSS / external, MB)\n`);
  const runnable = [];
  for (const [index, item] of instances.entries()) {
    if (only && !only.test(item.name)) continue;
    const m = modules[item.module];
    const controlSide = item.control ? null : modules.control;
    if (m === null || !item.needs(m) || (controlSide !== null && !item.needs(controlSide))) {
      console.log(`  skipped ${item.name}: not exported by the ${item.module} build`);
      continue;
    }
    for (const side of ['member', 'control']) runnable.push({ index, item, side });
  }
  const results = await Promise.all(
    runnable.map(async (job) => {
      const out = await runChild(process.execPath, [
        '--expose-gc',
        __filename,
        '--child=memory',
        ...(args['control-as-member'] ? ['--control-as-member'] : []),
        `--index=${job.index}`,
        `--side=${job.side}`,
      ]);
      return { ...job, cycles: JSON.parse(out) };
    }),
  );
  const rows = [];
  for (const { item, side, cycles } of results) {
    const label = item.control
      ? `${item.name.split(' ')[0]} ${side === 'member' ? 'external' : 'copy'}`
      : `${item.name} (${side})`;
    cycles.forEach((c, k) => {
      rows.push([
        k === 0 ? label : '',
        k + 1,
        `${MB(c.before.rss)} / ${MB(c.before.external)}`,
        `${MB(c.peak.rss)} / ${MB(c.peak.external)}`,
        `${MB(c.unturned.rss)} / ${MB(c.unturned.external)}`,
        `${MB(c.after.rss)} / ${MB(c.after.external)}`,
        fmt((c.peak.rss - c.before.rss) / COUNT, 0),
        fmt((c.peak.heapUsed - c.before.heapUsed) / COUNT, 0),
        k === 1 ? fmt(c.after.rss / cycles[0].after.rss, 3) : '',
        k === 1 ? fmt(c.peak.rss / cycles[0].peak.rss, 3) : '',
      ]);
    });
  }
  const headers = ['instances', 'cycle', 'before', 'peak', 'dropped+gc', 'loop turned+gc'];
  table([...headers, 'RSS B/inst', 'heap B/inst', 'after 2/1', 'peak 2/1'], rows);
  console.log(
    '\n  dropped+gc: collected before the event loop turns, so wrap and external-buffer finalisers' +
      '\n  have not run yet and the native memory is still held; loop turned+gc: after setImmediate.',
  );
}

async function main() {
  const modules = loadModules();
  if (args.child === 'callgrind') return callgrindChild(modules);
  if (args.child === 'memory') return memoryChild(modules);
  if (modules.control === null) {
    throw new Error('build/Release/zelk_bench_control.node is missing: run `npm run bench`');
  }
  if (typeof globalThis.gc !== 'function') {
    console.log('note: run with --expose-gc for steadier figures');
  }
  const only = args.only ? new RegExp(args.only) : null;
  const cpus = os.cpus();
  console.log(
    `zelk_node benchmark — Node.js ${process.version}, ${cpus[0].model} (${cpus.length} CPUs),` +
      ` ${os.platform()} ${os.arch()}`,
  );
  if (!args['no-time']) await timeRun(modules, only);
  await callgrindRun(modules, only);
  await memoryRun(modules, only);
  console.log(`\nsink ${sink}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
