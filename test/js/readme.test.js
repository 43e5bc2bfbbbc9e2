'use strict';

// Runs every ```js block of README.md, so that its examples cannot rot. A block that uses
// `import` runs as an ES module, any other as CommonJS; both load the package by its name. Where a
// block annotates lines with `// => text`, what it prints must be those texts, line by line.
// A ```js hardware block needs the transceiver wired to the board, so it is only parsed
// (node --check), not run.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
// Inside the package, so that `zelk_node` resolves to it by self-reference.
const scratch = path.join(root, 'build', 'readme-examples');

const blocks = [...readme.matchAll(/^```js( hardware)?\n([\s\S]*?)^```$/gm)].map((match) => ({
  hardware: match[1] !== undefined,
  source: match[2],
  line: readme.slice(0, match.index).split('\n').length,
}));

test('README.md has examples to run', () => {
  assert.ok(blocks.some((block) => !block.hardware));
});

for (const { hardware, source, line } of blocks) {
  test(`README.md example at line ${line}${hardware ? ' (needs the transceiver: parsed only)' : ''}`, () => {
    fs.mkdirSync(scratch, { recursive: true });
    const file = path.join(scratch, `line-${line}.${/^import\s/m.test(source) ? 'mjs' : 'cjs'}`);
    fs.writeFileSync(file, source);
    const args = hardware ? ['--check', file] : [file];
    const result = spawnSync(process.execPath, args, { cwd: root, encoding: 'utf8' });
    assert.equal(result.status, 0, `${result.stderr}\n--- example ---\n${source}`);
    const expected = [...source.matchAll(/\/\/ => (.*)$/gm)].map((match) => match[1].trim());
    if (!hardware && expected.length > 0) {
      assert.deepEqual(result.stdout.trimEnd().split('\n'), expected);
    }
  });
}
