'use strict';

// The fault walk of zelk_node/radio: every Node-API call that its operations make (opening, the
// members, send, advertising with its stop and its error, scanning with its batches, close, and an
// environment's teardown) is made to fail in turn, with each status, through the radio module's
// test build under the transceiver stand-in. Many faults run in one child process (see
// support/radio-faults-child.js), which checks each run: a clean Error with a code or the result
// of a run without faults, no hang, and the chip powered down with CE low whenever its bus was
// closed. The child must then end by itself, with nothing left holding it open.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { root } = require('./support/addon');
const { emulatorAvailable, runUnderEmulator } = require('./support/emulator');

const buildDir = process.env.ZELK_TESTED_BUILD_DIR ?? path.join(root, 'build', 'Release');
const builds = {
  radioTestPath: path.join(buildDir, 'zelk_node_radio_test.node'),
  mainPath: path.join(buildDir, 'zelk_node.node'),
  airPath: path.join(buildDir, 'zelk_node_air.node'),
};
const childPath = path.join(__dirname, 'support', 'radio-faults-child.js');
const available = emulatorAvailable() && fs.existsSync(builds.radioTestPath);
// The foreign-architecture runs leave the walk out: under qemu-user its thousands of child runs
// would take most of an hour, and eight runs share eight CPUs there, too few for its time limits.
// What it checks, the module's handling of Node-API failures, does not depend on the architecture;
// `npm test` and the Node.js matrix walk it natively.
const foreignRun = process.env.ZELK_FOREIGN_RUN === '1';
const withEmulator = {
  skip:
    (!available && 'the chip emulator or the radio test build is not built') ||
    (foreignRun && 'walked by the native runs'),
};

const OPERATIONS = ['open', 'members', 'send', 'advertise', 'advertising error', 'advertising closed',
  'scan', 'scan closed', 'teardown'];
const STATUSES = ['InvalidArg', 'GenericFailure', 'PendingException'];
// Faults per child process, and child processes at once.
const BATCH = 150;
const PARALLEL = Math.max(1, Math.min(4, os.availableParallelism?.() ?? os.cpus().length));

// Frames on the air every 2 ms from the first time the chip listens, for any scan to hear.
const RX = Array.from({ length: 60_000 }, (_, index) => [index * 2, 2, Buffer.from([0x40, 0x06, 1, 2, 3, 4, 5, 6])]);

// Runs one child with `faults` (undefined: a traced run without faults) and gives its reports.
async function child(operation, faults) {
  const result = await runUnderEmulator([childPath], {
    env: {
      ZELK_RADIO_FAULT_BUILDS: JSON.stringify(builds),
      ZELK_RADIO_FAULT_PLAN: JSON.stringify({ operation, faults }),
    },
    rx: RX,
    timeout: 30_000,
  });
  const lines = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const reports = lines.filter((line) => line.begin === undefined);
  const begun = lines.filter((line) => line.begin !== undefined).at(-1)?.begin;
  // Ended by itself: nothing kept it alive or made it crash, and the chip was left off.
  const where = `${operation}, in ${begun?.join(' #') ?? 'the run without faults'}`;
  const exit = result.log.find((event) => event.event === 'exit');
  const ended = [];
  if (result.signal !== null) ended.push(`killed by ${result.signal} (a hang?)`);
  else if (result.code !== 0) ended.push(`exit status ${result.code}`);
  if (exit?.state !== 'power-down' || exit?.ce !== 0) ended.push(`the chip at exit: ${exit?.state}, CE ${exit?.ce}`);
  if (faults && ended.length === 0 && reports.length !== faults.length) ended.push('a report missing');
  const problems = ended.map((problem) => `${where}: ${problem}\n${result.stderr.slice(-1500)}`);
  return { reports, problems };
}

// Runs `jobs` (functions giving promises), `PARALLEL` at once.
async function inParallel(jobs) {
  const results = new Array(jobs.length);
  let next = 0;
  const lanes = Array.from({ length: PARALLEL }, async () => {
    while (next < jobs.length) {
      const index = next++;
      results[index] = await jobs[index]();
    }
  });
  await Promise.all(lanes);
  return results;
}

const faultedSites = new Set();
let walked = false;

test('every Node-API call of every radio operation may fail: an error with a code, the chip left off', withEmulator, async () => {
  const traced = await inParallel(OPERATIONS.map((operation) => () => child(operation)));
  const jobs = [];
  for (const [index, operation] of OPERATIONS.entries()) {
    const { reports: [clean], problems } = traced[index];
    assert.deepEqual([...problems, ...(clean?.problems ?? ['no report'])], [], `${operation} without faults`);
    const { calls } = clean;
    // Each call of each function in turn, by its count in the run without faults.
    const counts = new Map();
    for (const name of calls) counts.set(name, (counts.get(name) ?? 0) + 1);
    const faults = [];
    for (const status of STATUSES) {
      for (const [name, count] of counts) {
        // From napi_call_function that status says that the callback ran and threw, which the
        // seam cannot make true: it does not call it.
        if (status === 'PendingException' && name === 'napi_call_function') continue;
        for (let nth = 1; nth <= count; nth += 1) faults.push([status, name, nth]);
      }
    }
    for (let at = 0; at < faults.length; at += BATCH) {
      const batch = faults.slice(at, at + BATCH);
      jobs.push(() => child(operation, batch).then(({ reports, problems }) => ({
        problems,
        reports: reports.map((report) => ({ operation, ...report })),
      })));
    }
  }
  const results = await inParallel(jobs);
  const reports = results.flatMap((result) => result.reports);
  const problems = results.flatMap((result) => result.problems);
  for (const { operation, fault, fired, site, problems: seen } of reports) {
    if (fired && site) faultedSites.add(site);
    for (const problem of seen) problems.push(`${operation}, ${fault.join(' #')} at ${site}: ${problem}`);
  }
  console.log(`radio fault walk: ${reports.length} faults in ${jobs.length} child processes, ` +
    `${problems.length} problems`);
  walked = true;
  assert.deepEqual(problems, []);
});

// Loads the radio test build in a worker with the nth call of `name` failing.
function loadWithFault(faults, name, nth) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    try {
      parentPort.postMessage({ keys: Object.keys(require(workerData.file)) });
    } catch (error) {
      parentPort.postMessage({ code: error.code, message: error.message });
    }`;
  faults.arm(name, nth, 9, false);
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { file: builds.radioTestPath } });
    worker.once('message', (message) => worker.terminate().then(() => resolve(message)));
    worker.once('error', reject);
  }).finally(() => faults.disarm());
}

test('a failing call in the radio module\'s registration makes loading throw with its code', withEmulator, async () => {
  const { faults } = require(builds.radioTestPath);
  for (const name of ['napi_create_function', 'napi_set_named_property']) {
    for (let nth = 1; ; nth += 1) {
      faults.trace();
      const result = await loadWithFault(faults, name, nth);
      const calls = faults.traced().split('\n').filter((call) => call.split(' ')[1] === name);
      if (result.keys) {
        assert.ok(nth > 1, `${name} is called in registration`);
        break;
      }
      assert.equal(result.code, 'GenericFailure', `${name} #${nth}`);
      assert.match(result.message, /Failed to register (function|export) `\w+`/, `${name} #${nth}`);
      faultedSites.add(calls[nth - 1].split(' ').slice(0, 2).join(' '));
    }
  }
});

// The call sites under transceiver/ that run only once another call has failed: the seam fails
// one call at a time. Each is named by its file and a piece of its line's code.
const TRANSCEIVER = 'bindings/node/src/transceiver';
const REACHED_ONLY_AFTER_FAILURE = [
  // A radio error thrown by the host's own maker, once this module's error could not be thrown.
  [`${TRANSCEIVER}/radio_module.cpp`, 'host::napi_throw_error(env, code.c_str(), error.message.c_str());'],
  // Some value for an argument, once undefined (and then null) could not be had.
  [`${TRANSCEIVER}/radio_module.cpp`, 'if (host::napi_get_null(env, &value) == napi_ok) return value;'],
  [`${TRANSCEIVER}/radio_module.cpp`, 'if (host::napi_get_global(env, &value) == napi_ok) return value;'],
  // A result handed over with an exception pending, which is set aside and thrown again.
  [`${TRANSCEIVER}/radio_module.cpp`, 'host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {'],
  [`${TRANSCEIVER}/radio_module.cpp`, 'if (earlier != nullptr) host::napi_throw(env, earlier);'],
  [`${TRANSCEIVER}/radio_module.cpp`, '    host::napi_throw(env, earlier);'],
  // A thread-safe function that could not be let go at close, kept from holding the process.
  [`${TRANSCEIVER}/radio_module.cpp`, 'if (!at_teardown) host::napi_unref_threadsafe_function(handle.env, handle.tsfn);'],
  // The second try at letting it go at teardown.
  [`${TRANSCEIVER}/radio_module.cpp`, 'status = host::napi_release_threadsafe_function(handle.tsfn, napi_tsfn_abort);'],
  // A result that could not be handed over twice over.
  [`${TRANSCEIVER}/radio_module.cpp`, 'host::napi_throw_error(env, "IoError", "Failed to hand a radio result'],
];

// Every `host::napi_...(` under bindings/node/src/transceiver/ is made to fail by the walk above.
test('the radio walk makes every call site under transceiver/ fail', withEmulator, (t) => {
  if (!walked) return t.skip('the walk did not run to its end');
  const dir = path.join(root, TRANSCEIVER);
  const sites = [];
  for (const file of fs.readdirSync(dir).sort()) {
    fs.readFileSync(path.join(dir, file), 'utf8')
      .split('\n')
      .forEach((line, index) => {
        const code = line.replace(/\/\/.*$/, '');
        for (const [, callee] of code.matchAll(/host::(napi_\w+)\s*\(/g)) {
          sites.push({ name: `${TRANSCEIVER}/${file}:${index + 1} ${callee}`, file: `${TRANSCEIVER}/${file}`, code });
        }
      });
  }
  const listed = new Set();
  const stale = [];
  for (const [file, piece] of REACHED_ONLY_AFTER_FAILURE) {
    const matches = sites.filter((site) => site.file === file && site.code.includes(piece));
    if (matches.length !== 1) stale.push(`${file}: \`${piece}\` names ${matches.length} call sites, not one`);
    else if (faultedSites.has(matches[0].name)) stale.push(`${matches[0].name}: the walk makes it fail`);
    else listed.add(matches[0].name);
  }
  const notFaulted = sites.map(({ name }) => name).filter((name) => !faultedSites.has(name) && !listed.has(name));
  console.log(`radio fault walk: ${sites.length - notFaulted.length - listed.size} of ${sites.length} call sites ` +
    `made to fail, ${listed.size} reached only after another failure`);
  assert.deepEqual({ notFaulted, stale }, { notFaulted: [], stale: [] });
});
