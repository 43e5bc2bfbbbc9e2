// The ESM entry of `zelk_node/air`: the CommonJS module's functions, by name and as the default
// export.
import air from './air.js';

export const { advertisingFrames, decodeFrame, randomStaticAddress, toPcap } = air;

export default air;
