// Type-checked only: zelk_node/air through its CommonJS entry.
import air = require('zelk_node/air');

const frames: air.AdvertisingFrame[] = air.advertisingFrames({ address: air.randomStaticAddress() });
const decoded = air.decodeFrame(frames[0].payload, 37);
const ok: boolean = decoded.ok;
