'use strict';

// The two builds of the addon: the production module, through the package's loader, and the test
// build, which adds test-only exports after the module's own.
//
// ZELK_BUILD_DIR (relative to the repository or absolute) loads both builds from another build
// directory instead, for example the sanitized one of `npm run test:sanitize`. Only the tests read
// it; the module itself reads no configuration.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const buildDir = process.env.ZELK_BUILD_DIR
  ? path.resolve(root, process.env.ZELK_BUILD_DIR)
  : undefined;
const productionPath = buildDir ? path.join(buildDir, 'zelk_node.node') : root;
const testBuildPath = path.join(buildDir ?? path.join(root, 'build', 'Release'), 'zelk_node_test.node');
// `zelk_node/air`: through its loader, or its functions over the other build directory's modules.
const airPath = path.join(buildDir ?? path.join(root, 'build', 'Release'), 'zelk_node_air.node');
const airTestPath = path.join(buildDir ?? path.join(root, 'build', 'Release'), 'zelk_node_air_test.node');
const loadAir = () =>
  buildDir
    ? require(path.join(root, 'lib', 'air-api.js')).createAir(require(airPath), {
        radioConfig: () => require(productionPath).RadioConfig,
      })
    : require(path.join(root, 'lib', 'air.js'));

// Every addon that this test file loads from here on, in this thread and in the workers it starts,
// must come from the builds' directory: support/build-guard.js holds it to that where it is
// preloaded.
if (fs.existsSync(path.dirname(testBuildPath))) {
  process.env.ZELK_TESTED_BUILD_DIR = fs.realpathSync(path.dirname(testBuildPath));
}

// The module's exports, in their order.
const EXPORT_NAMES = Object.freeze([
  'bleConfig',
  'PaLevel',
  'DataRate',
  'CrcLength',
  'FifoState',
  'BatteryService',
  'BlePayload',
  'RadioConfig',
  'TemperatureService',
  'UrlService',
]);

// Node-API status numbers, for arming injected failures.
const Status = Object.freeze({
  InvalidArg: 1,
  ObjectExpected: 2,
  StringExpected: 3,
  NumberExpected: 6,
  GenericFailure: 9,
  PendingException: 10,
  NoExternalBuffersAllowed: 22,
});

// Runs `body` with the nth call of `name` failing with `status`, and disarms afterwards.
function withFault(testing, name, nth, status, body, { throwFirst = false } = {}) {
  if (!testing.faults.arm(name, nth, status, throwFirst)) {
    throw new Error(`not a bound Node-API function: ${name}`);
  }
  try {
    return body();
  } finally {
    testing.faults.disarm();
  }
}

// Runs `body` with standard error captured, and gives what it returned (or threw) and the text
// that the frame wrote there meanwhile.
function withStderrCaptured(testing, body) {
  testing.faults.captureStderr();
  let outcome;
  try {
    outcome = { value: body() };
  } catch (error) {
    outcome = { error };
  }
  return { ...outcome, stderr: testing.faults.capturedStderr() };
}

module.exports = {
  EXPORT_NAMES,
  root,
  production: require(productionPath),
  productionPath,
  testing: require(testBuildPath),
  testBuildPath,
  air: loadAir(),
  airPath,
  airTestPath,
  Status,
  withFault,
  withStderrCaptured,
};
