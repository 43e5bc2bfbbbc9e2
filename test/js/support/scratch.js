'use strict';

// Temporary folders for a test file, removed when its process exits. Node.js 18.0 has no
// TestContext.after, and the suite runs there too.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const made = new Set();
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.add(dir);
  return dir;
}

module.exports = { scratchDir };
