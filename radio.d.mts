// Type declarations for the ESM entry of zelk_node/radio: the same function as the CommonJS entry,
// as a named export and as the default export.
import radio = require('./radio.js');

export * from './radio.js';
export default radio;
