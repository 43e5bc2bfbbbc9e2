'use strict';

// The type declarations against the module itself: index.d.ts and index.d.mts are read with the
// TypeScript compiler API and their value exports described the way the loaded module is, so that
// an export, a member, a setter or an enumeration member added or changed on one side only fails.
// (tsc over test/types checks the declarations against themselves; this checks what they say.)
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { root, production } = require('./support/addon');

// A development dependency: a staged copy of the test files without node_modules (the runs on
// other architectures) has none, and the declarations do not depend on the architecture.
let ts;
try {
  ts = require('typescript');
} catch (error) {
  if (error?.code !== 'MODULE_NOT_FOUND') throw error;
}
const skip = ts === undefined && 'typescript is not installed here';

// At run time: a function whose prototype has members is a class, described by its prototype's
// members; an object is an enumeration, described by its members' numbers.
function describeRuntime(value) {
  if (typeof value === 'function') {
    const members = {};
    for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(value.prototype ?? {}))) {
      if (name === 'constructor') continue;
      if (typeof descriptor.value === 'function') members[name] = 'method';
      else if (descriptor.get) members[name] = descriptor.set ? 'accessor' : 'getter';
      else members[name] = descriptor.set ? 'setter' : 'data';
    }
    return Object.keys(members).length > 0 ? { kind: 'class', members: sorted(members) } : { kind: 'function' };
  }
  if (typeof value === 'object' && value !== null) return { kind: 'enumeration', members: sorted({ ...value }) };
  return { kind: typeof value };
}

function sorted(object) {
  return Object.fromEntries(Object.entries(object).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

function declaredMember(symbol) {
  const kinds = new Set(symbol.declarations.map((declaration) => declaration.kind));
  if (kinds.has(ts.SyntaxKind.MethodDeclaration)) return 'method';
  if (kinds.has(ts.SyntaxKind.GetAccessor)) return kinds.has(ts.SyntaxKind.SetAccessor) ? 'accessor' : 'getter';
  if (kinds.has(ts.SyntaxKind.SetAccessor)) return 'setter';
  if (kinds.has(ts.SyntaxKind.PropertyDeclaration)) {
    const readonly = ts.getCombinedModifierFlags(symbol.declarations[0]) & ts.ModifierFlags.Readonly;
    return readonly ? 'getter' : 'accessor';
  }
  return ts.SyntaxKind[symbol.declarations[0].kind];
}

function describeDeclared(checker, symbol) {
  if (symbol.flags & ts.SymbolFlags.Class) {
    const members = {};
    for (const member of checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol))) {
      members[member.getName()] = declaredMember(member);
    }
    return { kind: 'class', members: sorted(members) };
  }
  if (symbol.flags & ts.SymbolFlags.Function) return { kind: 'function' };
  if (symbol.flags & ts.SymbolFlags.Variable) {
    const type = checker.getTypeOfSymbolAtLocation(symbol, symbol.valueDeclaration);
    const members = {};
    for (const member of checker.getPropertiesOfType(type)) {
      const memberType = checker.getTypeOfSymbolAtLocation(member, member.valueDeclaration);
      members[member.getName()] = memberType.isNumberLiteral() ? memberType.value : checker.typeToString(memberType);
    }
    return { kind: 'enumeration', members: sorted(members) };
  }
  return { kind: ts.SymbolFlags[symbol.flags] ?? String(symbol.flags) };
}

const program = ts?.createProgram(
  ['index.d.ts', 'index.d.mts'].map((file) => path.join(root, file)),
  {
    noEmit: true,
    strict: true,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    target: ts.ScriptTarget.ES2022,
    types: ['node'],
    typeRoots: [path.join(root, 'node_modules', '@types')],
  },
);
const checker = program?.getTypeChecker();

// The value exports of a declaration file, by name, in declaration order; type-only exports
// (StatusCode, ZelkError) have no value to hold them against.
function declaredExports(file) {
  const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(path.join(root, file)));
  const exports = new Map();
  for (const exported of checker.getExportsOfModule(moduleSymbol)) {
    const symbol = exported.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(exported) : exported;
    if (symbol.flags & ts.SymbolFlags.Value) exports.set(exported.getName(), symbol);
  }
  return exports;
}

function describeModule(exports) {
  return sorted(Object.fromEntries([...exports].map(([name, symbol]) => [name, describeDeclared(checker, symbol)])));
}

const runtime = sorted(Object.fromEntries(Object.entries(production).map(([name, value]) => [name, describeRuntime(value)])));

test('index.d.ts declares every export of the module, each class member and enumeration member as it is', { skip }, () => {
  assert.deepEqual(describeModule(declaredExports('index.d.ts')), runtime);
});

test('index.d.mts declares the same named exports, and the whole module as the default export', { skip }, () => {
  const exports = declaredExports('index.d.mts');
  const defaultExport = exports.get('default');
  exports.delete('default');
  assert.deepEqual(describeModule(exports), runtime);
  assert.ok(defaultExport, 'a default export');
  const members = checker.getExportsOfModule(defaultExport).filter((symbol) => {
    const target = symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol;
    return target.flags & ts.SymbolFlags.Value;
  });
  assert.deepEqual(members.map((symbol) => symbol.getName()).sort(), Object.keys(production).sort());
});
