'use strict';

// Case tables shared with the native tests: test/cases/<name>.txt, one case a line, fields
// separated by blanks, a string field in double quotes with JSON escapes; lines starting with `#`
// and blank lines are skipped. test/native/case_table.h reads the same files.
const fs = require('node:fs');
const path = require('node:path');

const casesDir = path.join(__dirname, '..', '..', 'cases');

// Each row as its fields: strings for quoted fields (decoded), { bare } for the others.
function readCaseTable(name) {
  const rows = [];
  for (const line of fs.readFileSync(path.join(casesDir, `${name}.txt`), 'utf8').split('\n')) {
    const text = line.trim();
    if (text === '' || text.startsWith('#')) continue;
    rows.push([...text.matchAll(/"(?:[^"\\]|\\.)*"|\S+/g)].map(([field]) =>
      field.startsWith('"') ? JSON.parse(field) : { bare: field },
    ));
  }
  if (rows.length === 0) throw new Error(`no cases in test/cases/${name}.txt`);
  return rows;
}

// A bare field as a number, spelled as JavaScript spells it (NaN, Infinity, -0).
function caseNumber(field) {
  const value = Number(field?.bare);
  if (typeof field?.bare !== 'string' || (Number.isNaN(value) && field.bare !== 'NaN')) {
    throw new Error(`not a number: ${JSON.stringify(field)}`);
  }
  return value;
}

// Bare fields as hex bytes, "0E 16 AA", the way the tests print Buffers.
function caseBytes(fields) {
  return fields
    .map((field) => {
      if (!/^[0-9A-F]{2}$/.test(field?.bare)) throw new Error(`not a byte: ${JSON.stringify(field)}`);
      return field.bare;
    })
    .join(' ');
}

module.exports = { readCaseTable, caseNumber, caseBytes };
