'use strict';

// Runs the garbage-collection churn in a node of its own with --expose-gc: every instance made
// is finalised exactly once, and native memory ends near where it started. The churn prints its
// figures; ZELK_STRESS_SCALE=1 makes it a million of each.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const MB = 1024 * 1024;

test('instances and byte-string results made in bulk are all finalised and their memory returned', () => {
  const script = path.join(__dirname, '..', 'stress', 'gc_churn.js');
  const run = spawnSync(process.execPath, ['--expose-gc', script], {
    encoding: 'utf8',
    env: process.env,
  });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n');
  console.log(lines.slice(0, -1).join('\n'));
  const figures = JSON.parse(lines.at(-1));

  for (const [name, made] of Object.entries(figures.made)) {
    const alive = figures.alive[name] ?? 0;
    assert.equal(figures.finalised[name], made - alive, `${name}: finalised once per instance`);
  }
  // The records and Buffers are gone with their objects: external memory is back within a
  // megabyte, and the resident size has not grown with the count (at full size, leaking only the
  // 34-byte radio records, or only the 5-byte results with their allocation headers, exceeds it).
  assert.ok(figures.end.external - figures.start.external < MB, 'external memory returned');
  assert.ok(figures.end.arrayBuffers - figures.start.arrayBuffers < MB, 'Buffers returned');
  // Under AddressSanitizer freed memory waits in its quarantine, so the resident size says nothing.
  const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '');
  if (!sanitized) {
    assert.ok(figures.end.rss - figures.start.rss < 32 * MB, 'resident size near the start');
  }
});
