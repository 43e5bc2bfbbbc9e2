'use strict';

// The error messages that the module gives and that several test files expect, in one place.
const MESSAGES = Object.freeze({
  // A member called on a receiver that wraps no record of its class.
  unwrap: (className) => `Failed to unwrap exclusive reference of \`${className}\` type from napi value`,
  // The constructor's wrap of its new record failed, or the receiver wraps one already.
  initializeClass: (className) => `Failed to initialize class \`${className}\``,
  // Native creation of an instance, which names the class by its native type.
  constructorReference: (qualified) => `Failed to get constructor reference of class \`${qualified}\``,
  construct: (qualified) => `Failed to construct class \`${qualified}\``,
  wrapNative: (qualified) => `Failed to wrap native object of class \`${qualified}\``,
  noConstructor: 'Class contains no `constructor`, can not new it!',
  callbackInfo: 'Failed to initialize napi function call.',
  // Conversions of arguments: `into` is 'an unsigned 8-bit integer', 'a double', ...
  notConverted: (type, into) => `Failed to convert napi value ${type} into ${into}`,
  notString: (description) => `Failed to convert JavaScript value \`${description}\` into a UTF-8 string`,
  // An enumeration's number failed to convert: the status and message of the number's reader.
  notEnum: (name, status, cause) => `Failed to convert napi value into enum \`${name}\`. ${status}, ${cause}`,
  u8Range: 'The 32-bit unsigned value does not fit an unsigned 8-bit integer',
  i8Range: 'The 32-bit signed value does not fit a signed 8-bit integer',
  bufferInfo: 'Failed to get Buffer pointer and length',
  bufferReference: 'Failed to create reference from Buffer',
  createBuffer: 'Failed to create napi buffer',
});

module.exports = { MESSAGES };
