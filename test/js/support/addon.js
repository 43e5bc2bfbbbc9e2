'use strict';

// The two builds of the addon: the production module, through the package's loader, and the test
// build, which adds test-only exports after the module's own.
const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const testBuildPath = path.join(root, 'build', 'Release', 'zelk_node_test.node');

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

module.exports = {
  root,
  production: require(root),
  testing: require(testBuildPath),
  testBuildPath,
  Status,
  withFault,
};
