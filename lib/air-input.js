'use strict';

// Reading what callers give zelk_node/air. A value is read once and checked as read; bytes are
// taken out of their views through this realm's TypedArray and DataView getters, which read a
// view's internal slots, so that a view from another realm is read as it is, a `length` property
// that lies changes nothing, and a getter that runs later cannot change bytes already taken.
// Describing a value for a message runs none of the caller's code and quotes a bounded amount.
const { types } = require('node:util');

const uncurry = (fn) => Function.prototype.call.bind(fn);
const getterOf = (prototype, key) => uncurry(Object.getOwnPropertyDescriptor(prototype, key).get);
const TypedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
// The element type's name for a typed array of any realm, undefined for anything else.
const typedArrayName = getterOf(TypedArrayPrototype, Symbol.toStringTag);
const typedArrayBuffer = getterOf(TypedArrayPrototype, 'buffer');
const typedArrayOffset = getterOf(TypedArrayPrototype, 'byteOffset');
const typedArrayLength = getterOf(TypedArrayPrototype, 'byteLength');
const dataViewBuffer = getterOf(DataView.prototype, 'buffer');
const dataViewOffset = getterOf(DataView.prototype, 'byteOffset');
const dataViewLength = getterOf(DataView.prototype, 'byteLength');

// What a message quotes of a string or of bytes.
const QUOTED_CHARACTERS = 32;
const QUOTED_BYTES = 32;
const MAX_ARRAY_LENGTH = 2 ** 32 - 1;

function zelkError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}
const invalid = (message) => zelkError('InvalidArg', message);

// A Uint8Array over the bytes of any typed array or DataView, of any realm; undefined for
// anything else, a Proxy over a view included. A detached buffer has no bytes.
function byteView(value) {
  let buffer;
  let offset;
  let length;
  if (typedArrayName(value) !== undefined) {
    length = typedArrayLength(value);
    if (length === 0) return new Uint8Array(0);
    buffer = typedArrayBuffer(value);
    offset = typedArrayOffset(value);
  } else if (ArrayBuffer.isView(value)) {
    length = dataViewLength(value);
    if (length === 0) return new Uint8Array(0);
    buffer = dataViewBuffer(value);
    offset = dataViewOffset(value);
  } else {
    return undefined;
  }
  return new Uint8Array(buffer, offset, length);
}

// A Buffer of its own with the bytes of a typed array or DataView; undefined for anything else.
function copyBytes(value) {
  const view = byteView(value);
  if (view === undefined) return undefined;
  const copy = Buffer.alloc(view.length);
  copy.set(view);
  return copy;
}

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).toUpperCase().padStart(2, '0'));

// Bytes as spaced hex, the first QUOTED_BYTES of them.
function hexBytes(bytes) {
  const shown = Array.from(bytes.subarray(0, QUOTED_BYTES), (byte) => HEX[byte]).join(' ');
  return bytes.length > QUOTED_BYTES ? `${shown} … (${bytes.length} bytes)` : shown;
}

function quote(text) {
  if (text.length <= QUOTED_CHARACTERS) return JSON.stringify(text);
  return `${JSON.stringify(text.slice(0, QUOTED_CHARACTERS))}… (${text.length} characters)`;
}

const withArticle = (noun) => `${/^[AEIOU]/.test(noun) ? 'an' : 'a'} ${noun}`;

// The name of an object's class, read from data properties only.
function className(value) {
  const prototype = Object.getPrototypeOf(value);
  if (prototype === null || types.isProxy(prototype)) return undefined;
  const constructor = Object.getOwnPropertyDescriptor(prototype, 'constructor')?.value;
  if (typeof constructor !== 'function' || types.isProxy(constructor)) return undefined;
  const name = Object.getOwnPropertyDescriptor(constructor, 'name')?.value;
  return typeof name === 'string' && name !== '' ? name : undefined;
}

// A short description of any value, for messages.
function describe(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'string':
      return quote(value);
    case 'bigint': {
      const digits = String(value);
      return digits.length <= QUOTED_CHARACTERS ? `${digits}n` : `a bigint of ${digits.length} digits`;
    }
    case 'symbol':
      return 'a symbol';
    case 'function':
      return types.isProxy(value) ? 'a Proxy' : 'a function';
    case 'object':
      break;
    default:
      return String(value);
  }
  if (types.isProxy(value)) return 'a Proxy';
  const elementType = typedArrayName(value);
  if (elementType !== undefined) {
    const kind = Buffer.isBuffer(value) ? 'Buffer' : elementType;
    return `${withArticle(kind)} of ${typedArrayLength(value)} bytes`;
  }
  if (ArrayBuffer.isView(value)) return `a DataView of ${dataViewLength(value)} bytes`;
  if (Array.isArray(value)) return `an array of ${value.length} elements`;
  const name = className(value);
  if (name === undefined) return 'an object';
  return `an object (${name.length <= QUOTED_CHARACTERS ? name : `${name.slice(0, QUOTED_CHARACTERS)}…`})`;
}

// The elements of an array, each read once; a hole is refused naming its index and `expected`.
function readList(list, what, expected) {
  const length = list.length;
  if (!Number.isInteger(length) || length < 0 || length > MAX_ARRAY_LENGTH) {
    throw invalid(`${what}: expected an array, got one whose length reads ${describe(length)}`);
  }
  const items = [];
  for (let index = 0; index < length; index += 1) {
    if (!(index in list)) throw invalid(`${what}[${index}]: expected ${expected}, got a hole`);
    items.push(list[index]);
  }
  return items;
}

module.exports = {
  HEX,
  byteView,
  copyBytes,
  describe,
  hexBytes,
  invalid,
  quote,
  readList,
  typedArrayBuffer,
  typedArrayLength,
  typedArrayName,
  typedArrayOffset,
  zelkError,
};
