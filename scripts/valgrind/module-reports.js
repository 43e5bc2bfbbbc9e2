'use strict';

// Reads a valgrind memcheck log and fails if any error or definite or indirect leak has a frame in
// the module (zelk_node.node or zelk_node_test.node); prints those records.
const fs = require('node:fs');

const [logFile] = process.argv.slice(2);
const lines = fs.readFileSync(logFile, 'utf8').split('\n').map((line) => line.replace(/^==\d+== ?/, ''));

// A record is a run of non-empty lines; its first line says what it is.
const records = [];
let current = [];
for (const line of lines) {
  if (line.trim() === '') {
    if (current.length > 0) records.push(current);
    current = [];
  } else {
    current.push(line);
  }
}
if (current.length > 0) records.push(current);

const isReport = ([head]) =>
  /are (definitely|indirectly) lost/.test(head) ||
  /^(Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised|Syscall param|Source and destination overlap|Argument .* of function)/.test(head);
const ofModule = (record) => record.some((line) => /zelk_node(_test)?\.node/.test(line));

const found = records.filter((record) => isReport(record) && ofModule(record));
const summary = lines.filter((line) => /definitely lost:|indirectly lost:|ERROR SUMMARY/.test(line));
console.log(`valgrind: ${found.length} reports in the module (${logFile})`);
for (const line of summary) console.log(`  ${line.trim()}`);
for (const record of found) console.error(record.join('\n') + '\n');
process.exit(found.length === 0 ? 0 : 1);
