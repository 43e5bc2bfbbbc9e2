'use strict';

// ZELK_STRESS_SCALE sizes the stress runs: 1 is the full size of the README, the default keeps
// `npm test` quick. Counts scale linearly and never drop below one.
const DEFAULT_SCALE = 0.01;

const scale = Number(process.env.ZELK_STRESS_SCALE ?? DEFAULT_SCALE);
if (!(scale > 0)) throw new Error(`ZELK_STRESS_SCALE must be a positive number, not ${scale}`);

const scaled = (full) => Math.max(1, Math.round(full * scale));

module.exports = { scale, scaled };
