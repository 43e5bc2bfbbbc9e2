'use strict';

// The boundary conventions: conversions in both directions, the error shape and Throw.
const test = require('node:test');
const assert = require('node:assert/strict');

const { testing, Status, withFault, withStderrCaptured } = require('./support/addon');
const { MESSAGES } = require('./support/messages');

const { probe } = testing;

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

function assertCode(fn, code, message) {
  const error = thrown(fn);
  assert.ok(error instanceof Error);
  assert.equal(error.constructor, Error, 'a plain Error, never a TypeError or RangeError');
  assert.equal(error.name, 'Error');
  assert.ok(Object.hasOwn(error, 'code'));
  assert.equal(error.code, code);
  if (typeof message === 'string') assert.equal(error.message, message);
  if (message instanceof RegExp) assert.match(error.message, message);
  return error;
}

const { u8Range, i8Range } = MESSAGES;

test('numbers follow the readers of Node-API and the 8-bit range checks', () => {
  const accepted = [
    ['u8', 255.9, 255],
    ['u8', -0.5, 0],
    ['u8', NaN, 0],
    ['u8', Infinity, 0],
    ['u8', -0, 0],
    ['u8', 2 ** 32 + 7, 7],
    ['i8', 127.9, 127],
    ['i8', -128, -128],
    ['i8', 2 ** 32 - 1, -1],
    ['i32', 2 ** 31, -(2 ** 31)],
    ['i32', -7.9, -7],
    ['f32', 25.5, 25.5],
    ['f32', 21.3, 21.299999237060547],
    ['f32', -Infinity, -Infinity],
  ];
  for (const [type, input, expected] of accepted) {
    assert.equal(probe[type](input), expected, `${type}(${input})`);
  }
  for (const [type, input, message] of [
    ['u8', 256, u8Range],
    ['u8', -1, u8Range],
    ['i8', 128, i8Range],
    ['i8', -129, i8Range],
  ]) {
    assertCode(() => probe[type](input), 'GenericFailure', message);
  }
});

test('a value that is not a number fails with NumberExpected naming its type', () => {
  for (const [value, type] of [
    ['7', 'String'],
    [true, 'Boolean'],
    [null, 'Null'],
    [undefined, 'Undefined'],
    [{}, 'Object'],
    [() => 1, 'Function'],
    [Symbol('s'), 'Symbol'],
    [10n, 'Unknown'],
  ]) {
    for (const [reader, phrase] of [
      ['u8', 'an unsigned 8-bit integer'],
      ['i8', 'a signed 8-bit integer'],
      ['i32', 'a signed 32-bit integer'],
      ['f32', 'a double'],
    ]) {
      assertCode(
        () => probe[reader](value),
        'NumberExpected',
        MESSAGES.notConverted(type, phrase),
      );
    }
  }
  assertCode(() => probe.u8(), 'NumberExpected', /Undefined/);
});

test('booleans follow JavaScript truthiness', () => {
  for (const value of [0, -0, NaN, '', null, undefined, false]) {
    assert.equal(probe.bool(value), false, String(value));
  }
  for (const value of ['false', [], {}, 1, -1, 'no', Symbol('x'), 1n, () => {}]) {
    assert.equal(probe.bool(value), true, String(value));
  }
});

test('strings are read as UTF-8 and other values are described in the message', () => {
  for (const text of ['', 'plain', 'h\u00e9llo \u20ac \u{1f600}', 'x'.repeat(1 << 20)]) {
    assert.equal(probe.string(text), text);
  }
  // A lone surrogate has no UTF-8 form: it comes back as U+FFFD.
  assert.equal(probe.string('a\ud800b'), 'a\ufffdb');

  const described = MESSAGES.notString;
  for (const [value, description] of [
    [42, 'Number 42 '],
    [true, 'Boolean true '],
    [undefined, 'Undefined'],
    [null, 'Null'],
    [Symbol('s'), 'Symbol'],
    [7n, 'Unknown'],
    [{ a: 1 }, 'Object {"a":1}'],
    [[1, 'x'], 'Object [1,"x"]'],
    [function foo() {}, 'function foo(..) '],
    [() => {}, 'function anonymous(..) '],
    [{ toJSON: () => undefined }, 'Object undefined'],
  ]) {
    assertCode(() => probe.string(value), 'StringExpected', described(description));
  }
});

test('an exception thrown while describing a value is what the caller sees', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const cycle = thrown(() => probe.string(cyclic));
  assert.ok(cycle instanceof TypeError, 'the TypeError of JSON.stringify itself');
  assert.match(cycle.message, /circular/);

  const own = new Error('from toJSON');
  assert.equal(thrown(() => probe.string({ toJSON() { throw own; } })), own);

  const fromTrap = new Error('trap');
  const proxy = new Proxy({}, { get() { throw fromTrap; }, ownKeys() { throw fromTrap; } });
  assert.equal(thrown(() => probe.string(proxy)), fromTrap);

  const named = () => {};
  Object.defineProperty(named, 'name', { get() { throw fromTrap; } });
  assert.equal(thrown(() => probe.string(named)), fromTrap);

  // A caught value that is not an Error: an object becomes a GenericFailure with its string form;
  // a primitive cannot be held by a reference at all.
  assertCode(() => probe.string({ toJSON() { throw { toString: () => 'plain' }; } }), 'GenericFailure', 'plain');
  assertCode(() => probe.string({ toJSON() { throw 'plain'; } }), 'InvalidArg', 'Create Error reference failed');
});

test('byte strings are read from Buffers only and always handed back as new Buffers', () => {
  const input = Buffer.from([1, 2, 3]);
  const output = probe.bytes(input);
  assert.ok(Buffer.isBuffer(output));
  assert.deepEqual([...output], [1, 2, 3]);
  assert.notEqual(output.buffer, input.buffer);
  output[0] = 9;
  assert.equal(input[0], 1);

  const empty = probe.bytes(Buffer.alloc(0));
  assert.ok(Buffer.isBuffer(empty));
  assert.equal(empty.length, 0);

  // The host's buffer reader takes any view of an ArrayBuffer, byte for byte.
  assert.deepEqual([...probe.bytes(new Uint8Array([4, 5]))], [4, 5]);
  assert.deepEqual([...probe.bytes(new DataView(new Uint8Array([6]).buffer))], [6]);

  for (const value of [[1, 2], {}, () => {}, new ArrayBuffer(2)]) {
    assertCode(() => probe.bytes(value), 'InvalidArg', MESSAGES.bufferInfo);
  }
  // Primitives cannot be referenced, which is the first step.
  for (const value of ['ab', 5, null, undefined, true]) {
    assertCode(() => probe.bytes(value), 'InvalidArg', MESSAGES.bufferReference);
  }
});

test('an absent optional value is null', () => {
  assert.equal(probe.absent(), null);
});

test('arguments convert first to last, stopping at the first failure; extra ones are ignored', () => {
  assert.equal(probe.pair(3, 'abcd', 'ignored', 99), 7);
  assertCode(() => probe.pair('x', 5), 'NumberExpected', /String into an unsigned 8-bit/);
  assertCode(() => probe.pair(1, 5), 'StringExpected', /Number 5 /);
});

test('results fall back to a copying Buffer where external Buffers are refused', () => {
  const copy = withFault(testing, 'napi_create_external_buffer', 1, Status.NoExternalBuffersAllowed, () =>
    probe.bytes(Buffer.from([7, 8])),
  );
  assert.deepEqual([...copy], [7, 8]);
  assertCode(
    () => withFault(testing, 'napi_create_external_buffer', 1, Status.GenericFailure, () => probe.bytes(Buffer.from([1]))),
    'GenericFailure',
    MESSAGES.createBuffer,
  );
});

test('Throw: an exception already pending wins over the error reported', () => {
  // The failing call says so itself.
  const pending = thrown(() =>
    withFault(testing, 'napi_get_value_uint32', 1, Status.PendingException, () => probe.u8(1)),
  );
  assert.equal(pending.message, 'injected pending exception');
  // The failing call reports another status while an exception is pending.
  const other = thrown(() =>
    withFault(testing, 'napi_get_value_uint32', 1, Status.GenericFailure, () => probe.u8(1), { throwFirst: true }),
  );
  assert.equal(other.message, 'injected pending exception');
  // Without a pending exception the status becomes the code.
  assertCode(
    () => withFault(testing, 'napi_get_value_uint32', 1, Status.ObjectExpected, () => probe.u8(1)),
    'ObjectExpected',
  );
});

test('a failed fetch of the call information is reported with its status', () => {
  assertCode(
    () => withFault(testing, 'napi_get_cb_info', 1, Status.InvalidArg, () => probe.u8(1)),
    'InvalidArg',
    MESSAGES.callbackInfo,
  );
});

test('a failed type lookup after a failed read gives its own status and no message', () => {
  const error = assertCode(
    () => withFault(testing, 'napi_typeof', 1, Status.InvalidArg, () => probe.u8('x')),
    'InvalidArg',
  );
  assert.equal(error.message, '');
});

test('statuses outside the known range are reported as Unknown', () => {
  assertCode(() => withFault(testing, 'napi_get_value_uint32', 1, 23, () => probe.u8(1)), 'Unknown');
});

test('Throw survives failures of its own calls: the error still arrives, the process lives', () => {
  for (const name of ['napi_is_exception_pending', 'napi_create_error', 'napi_throw', 'napi_create_string_utf8']) {
    const { stderr, ...outcome } = withStderrCaptured(testing, () =>
      withFault(testing, name, 1, Status.GenericFailure, () => probe.u8('x')),
    );
    assertCode(
      () => {
        if ('error' in outcome) throw outcome.error;
      },
      'NumberExpected',
      MESSAGES.notConverted('String', 'an unsigned 8-bit integer'),
    );
    // Not knowing whether an exception is pending is the one failure that Throw reports aside.
    assert.equal(stderr, name === 'napi_is_exception_pending' ? 'Check exception status failed\n' : '', name);
  }
  // An exception already pending still wins.
  const kept = thrown(() =>
    withFault(testing, 'napi_get_value_uint32', 1, Status.GenericFailure, () => probe.u8(1), { throwFirst: true }),
  );
  assert.equal(kept.message, 'injected pending exception');
});
