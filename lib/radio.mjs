// The ESM entry of `zelk_node/radio`: the CommonJS module's functions, by name and as the default
// export.
import radio from './radio.js';

export const { openRadio } = radio;

export default radio;
