// Type-checked only (never run): every export through the ESM entry, and misuse that must not
// compile. Resolved through the package's own name, so the `exports` conditions are exercised.
import zelk, {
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
  type StatusCode,
  type ZelkError,
} from 'zelk_node';

// Enumerations carry their numbers as literal types.
const max: 3 = PaLevel.Max;
const levels: [0, 1, 2, 3] = [PaLevel.Min, PaLevel.Low, PaLevel.High, PaLevel.Max];
const rates: [0, 1, 2] = [DataRate.Mbps1, DataRate.Mbps2, DataRate.Kbps250];
const crcs: [0, 1, 2] = [CrcLength.Disabled, CrcLength.Bit8, CrcLength.Bit16];
const fifo: [0, 1, 2] = [FifoState.Full, FifoState.Empty, FifoState.Occupied];
const level: PaLevel = 2;
const state: FifoState = FifoState.Occupied;
// @ts-expect-error enumeration members are read-only
PaLevel.Max = 7;
// @ts-expect-error 4 names no PaLevel member
const noLevel: PaLevel = 4;

// The default export is the same module.
const same: typeof RadioConfig = zelk.RadioConfig;
const preset: RadioConfig = zelk.bleConfig();

// RadioConfig: every accessor and method.
const config = new RadioConfig();
config.channel = 2;
config.payloadLength = 32;
config.addressLength = 4;
config.autoAck = 0x3f;
config.crcLength = CrcLength.Disabled;
config.paLevel = PaLevel.Max;
config.dataRate = DataRate.Kbps250;
config.lnaEnable = true;
config.dynamicPayloads = false;
config.ackPayloads = false;
config.askNoAck = false;
config.rxDr = true;
config.txDs = true;
config.txDf = true;
config.txAddress = Buffer.from([0x71, 0x91, 0x7d, 0x6b]);
const numbers: number[] = [
  config.channel,
  config.payloadLength,
  config.addressLength,
  config.autoAck,
  config.autoRetryDelay,
  config.autoRetryCount,
  config.crcLength,
  config.paLevel,
  config.dataRate,
];
const flags: boolean[] = [
  config.lnaEnable,
  config.dynamicPayloads,
  config.ackPayloads,
  config.askNoAck,
  config.rxDr,
  config.txDs,
  config.txDf,
  config.isRxPipeEnabled(1),
];
const tx: Buffer = config.txAddress;
config.setAutoRetries(5, 15);
config.closeRxPipe(1);
config.setRxAddress(1, Buffer.from([0xc2]));
const rx: Buffer = config.getRxAddress(1);
const fromPreset: RadioConfig = bleConfig();

// @ts-expect-error autoRetryDelay has no setter
config.autoRetryDelay = 3;
// @ts-expect-error autoRetryCount has no setter
config.autoRetryCount = 3;
// @ts-expect-error channel is a number
config.channel = '5';
// @ts-expect-error paLevel takes a member number, not a name
config.paLevel = 'Max';
// @ts-expect-error flags are booleans
config.lnaEnable = 1;
// @ts-expect-error addresses are Buffers
config.txAddress = [1, 2, 3];
// @ts-expect-error pipe numbers are numbers
config.getRxAddress('1');
// @ts-expect-error setRxAddress needs an address
config.setRxAddress(1);
// @ts-expect-error bleConfig takes no arguments
bleConfig(1);

// Services.
const battery = new BatteryService();
battery.data = 100;
const batteryLevel: number = battery.data;
const batteryBytes: Buffer = battery.buffer;
// @ts-expect-error buffer is read-only
battery.buffer = Buffer.alloc(5);
// @ts-expect-error the level is a number
battery.data = '100';

const temperature = new TemperatureService();
temperature.data = 21.5;
const degrees: number = temperature.data;
const temperatureBytes: Buffer = temperature.buffer;
// @ts-expect-error buffer is read-only
temperature.buffer = Buffer.alloc(8);

const url = new UrlService();
url.data = 'https://www.example.org/';
url.paLevel = -20;
const text: string = url.data;
const power: number = url.paLevel;
const urlBytes: Buffer = url.buffer;
// @ts-expect-error the URL is a string
url.data = new URL('https://example.org/');
// @ts-expect-error buffer is read-only
url.buffer = Buffer.alloc(1);

// BlePayload: read-only and not constructible.
// @ts-expect-error BlePayload cannot be constructed
new BlePayload();
declare const payload: BlePayload;
const mac: Buffer = payload.macAddress;
const name: string | null = payload.shortName;
const txPower: number | null = payload.txPower;
const charge: BatteryService | null = payload.batteryCharge;
const warmth: TemperatureService | null = payload.temperature;
const link: UrlService | null = payload.url;
if (link !== null) {
  const linkText: string = link.data;
}
// @ts-expect-error values may be absent
const sureName: string = payload.shortName;
// @ts-expect-error getters only
payload.shortName = 'x';
const isPayload: boolean = (payload as unknown) instanceof BlePayload;

// The error convention.
try {
  config.channel = 256;
} catch (caught) {
  const error = caught as ZelkError;
  const code: StatusCode = error.code;
  const message: string = error.message;
  const known: StatusCode[] = ['NumberExpected', 'GenericFailure', 'InvalidArg', 'Unknown'];
  // @ts-expect-error not a status name
  const unknown: StatusCode = 'ERR_INVALID_ARG';
}
