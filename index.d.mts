// Type declarations for the ESM entry: the same ten names as the CommonJS entry, as named exports
// and together as the default export.
import zelk = require('./index.js');

export * from './index.js';
export default zelk;
