// The ESM entry: the CommonJS module's exports, by name and as the default export. The names are
// listed here so that `import { RadioConfig } from 'zelk_node'` does not depend on Node's static
// analysis of the CommonJS loader.
import addon from './index.js';

export const {
  bleConfig,
  PaLevel,
  DataRate,
  CrcLength,
  FifoState,
  BatteryService,
  BlePayload,
  RadioConfig,
  TemperatureService,
  UrlService,
} = addon;

export default addon;
