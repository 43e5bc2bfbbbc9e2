// Type declarations for the ESM entry of zelk_node/air: the same functions as the CommonJS entry,
// as named exports and together as the default export.
import air = require('./air.js');

export * from './air.js';
export default air;
