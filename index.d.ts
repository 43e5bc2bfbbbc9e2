// Type declarations for zelk_node, written by hand to match the native module. The CommonJS entry
// (`require('zelk_node')`) gives exactly these ten exports; the ESM entry (index.d.mts) re-exports
// them by name and as the default export.

/// <reference types="node" />

// ---------------------------------------------------------------------------------------------
// Errors

/** Node-API status names: the `code` of every error the module throws. */
export type StatusCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * What the module throws: a plain `Error` (never a `TypeError` or `RangeError`) whose own `code`
 * is a status name, for example `NumberExpected` for `config.channel = "5"` or `GenericFailure`
 * for `config.channel = 256`. Two exceptions: a JavaScript exception raised while a value was
 * examined (a throwing `toJSON`, a Proxy) reaches the caller as itself, and `new BlePayload()`
 * throws an `Error` without `code`.
 */
export interface ZelkError extends Error {
  readonly code: StatusCode;
}

// ---------------------------------------------------------------------------------------------
// Enumerations: plain objects of member numbers. Accessors take and give the bare number.

/** Power amplifier level of the radio. */
export declare const PaLevel: {
  readonly Min: 0;
  readonly Low: 1;
  readonly High: 2;
  readonly Max: 3;
};
export type PaLevel = (typeof PaLevel)[keyof typeof PaLevel];

/** Air data rate. */
export declare const DataRate: {
  readonly Mbps1: 0;
  readonly Mbps2: 1;
  readonly Kbps250: 2;
};
export type DataRate = (typeof DataRate)[keyof typeof DataRate];

/** Length of the packet CRC. */
export declare const CrcLength: {
  readonly Disabled: 0;
  readonly Bit8: 1;
  readonly Bit16: 2;
};
export type CrcLength = (typeof CrcLength)[keyof typeof CrcLength];

/** Fill state of a transceiver FIFO; exported for callers, no member takes or gives it. */
export declare const FifoState: {
  readonly Full: 0;
  readonly Empty: 1;
  readonly Occupied: 2;
};
export type FifoState = (typeof FifoState)[keyof typeof FifoState];

// ---------------------------------------------------------------------------------------------
// Radio configuration

/**
 * Every setting of a 2.4 GHz packet radio with receive pipes 0 to 7. Numbers are unsigned 8-bit
 * values: fractions are truncated, and a value of 256 or more (or a negative one) throws
 * `GenericFailure`; a non-number throws `NumberExpected`. Out-of-range settings are clamped or
 * ignored by the record, never refused.
 */
export declare class RadioConfig {
  /** The defaults: channel 76, 1 Mbps, 16-bit CRC, five-byte addresses, PA level Max. */
  constructor();

  /** RF channel, 0 to 125 (larger values are stored as 125); the frequency is 2400 + channel MHz. */
  channel: number;
  /** Static payload length in bytes, 0 to 255. */
  payloadLength: number;
  /** Address width in bytes, 2 to 5 (clamped). */
  addressLength: number;
  /** Automatic acknowledgement, one bit per pipe (0 to 255). */
  autoAck: number;
  /** Retransmission delay code, 0 to 15; set with `setAutoRetries`. */
  readonly autoRetryDelay: number;
  /** Retransmission count, 0 to 15; set with `setAutoRetries`. */
  readonly autoRetryCount: number;
  /** A `CrcLength` member number; any other number throws `InvalidArg`. */
  crcLength: CrcLength;
  /** A `PaLevel` member number; any other number throws `InvalidArg`. */
  paLevel: PaLevel;
  /** A `DataRate` member number; any other number throws `InvalidArg`. */
  dataRate: DataRate;
  lnaEnable: boolean;
  dynamicPayloads: boolean;
  /** Setting it true also turns dynamic payloads on and acknowledgement on for all pipes. */
  ackPayloads: boolean;
  askNoAck: boolean;
  /** Event flag: data ready. */
  rxDr: boolean;
  /** Event flag: data sent. */
  txDs: boolean;
  /** Event flag: retransmissions exhausted. */
  txDf: boolean;
  /**
   * Transmit address: reads as a new five-byte `Buffer`; writing a `Buffer` replaces its first
   * bytes (at most five; an empty one changes nothing).
   */
  get txAddress(): Buffer;
  set txAddress(address: Buffer);

  /** Sets the retransmission delay code and count, each clamped to 15. */
  setAutoRetries(delay: number, count: number): void;
  /** Whether pipe 0 to 7 is open; false for larger numbers. */
  isRxPipeEnabled(pipe: number): boolean;
  /** Closes a pipe; its address stays. */
  closeRxPipe(pipe: number): void;
  /**
   * Gives a pipe an address and opens it. Pipes 0 and 1 take up to five bytes; pipes 2 to 7 take
   * the first byte and share the rest with pipe 1.
   */
  setRxAddress(pipe: number, address: Buffer): void;
  /** The five-byte receive address of a pipe, as a new `Buffer`. */
  getRxAddress(pipe: number): Buffer;
}

/**
 * A new `RadioConfig` set up to emit BLE advertisements: channel 2 (2402 MHz), 1 Mbps, no CRC,
 * four-byte addresses from the BLE advertising access address, no acknowledgement, no retries.
 */
export declare function bleConfig(): RadioConfig;

// ---------------------------------------------------------------------------------------------
// BLE service data

/** Battery level service data (UUID 0x180F): five bytes, 04 16 0F 18 and the level. */
export declare class BatteryService {
  /** Level 0; arguments are ignored. */
  constructor();
  /** Battery level, 0 to 255 (a percentage by convention; not clamped to 100). */
  data: number;
  /** The whole structure as a new five-byte `Buffer` (a snapshot). */
  readonly buffer: Buffer;
}

/** Health Thermometer service data (UUID 0x1809): eight bytes, the temperature in hundredths. */
export declare class TemperatureService {
  /** Temperature 0; arguments are ignored. */
  constructor();
  /**
   * Temperature in degrees, stored in hundredths with single precision and truncation: negative
   * values and NaN store 0, and values of 167772.16 or more wrap around.
   */
  data: number;
  /** The whole structure as a new eight-byte `Buffer` (a snapshot). */
  readonly buffer: Buffer;
}

/** Eddystone-URL service data (UUID 0xFEAA): a compressed URL and a transmit power byte. */
export declare class UrlService {
  /** No URL yet (`buffer` is the single byte 00) and `paLevel` -25; arguments are ignored. */
  constructor();
  /** The URL; what does not fit the 18-byte structure is cut off without an error. */
  data: string;
  /** Calibrated transmit power at 0 m in dBm, -128 to 127 (not a `PaLevel` member). */
  paLevel: number;
  /** The structure as a new `Buffer` of 1 to 18 bytes (a snapshot). */
  readonly buffer: Buffer;
}

/**
 * One decoded BLE advertisement, read-only. JavaScript cannot create one: `new BlePayload()`
 * throws. Every read gives new values; service instances own their copies.
 */
export declare class BlePayload {
  private constructor();
  readonly batteryCharge: BatteryService | null;
  readonly macAddress: Buffer;
  readonly shortName: string | null;
  readonly temperature: TemperatureService | null;
  /** -128 to 127, or null. */
  readonly txPower: number | null;
  readonly url: UrlService | null;
}
