// Type-checked only (never run): the CommonJS entry gives the same declarations.
import zelk = require('zelk_node');

const config: zelk.RadioConfig = zelk.bleConfig();
const channel: number = config.channel;
const level: zelk.PaLevel = zelk.PaLevel.High;
const high: 2 = zelk.PaLevel.High;
const battery = new zelk.BatteryService();
const bytes: Buffer = battery.buffer;
const code: zelk.StatusCode = 'InvalidArg';
// @ts-expect-error BlePayload cannot be constructed
new zelk.BlePayload();
// @ts-expect-error crcLength takes a member number
config.crcLength = 3;
