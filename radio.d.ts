// Type declarations for zelk_node/radio, written by hand to match lib/radio.js. The ESM entry
// (radio.d.mts) re-exports them by name and as the default export.

/// <reference types="node" />

import type { EventEmitter } from 'node:events';
import type { DataRate, FifoState, RadioConfig } from './index.js';

/** The codes of the errors the radio gives, as `error.code`. */
export type RadioErrorCode =
  | 'NoDevice'
  | 'PermissionDenied'
  | 'LineBusy'
  | 'NoTransceiver'
  | 'Unsupported'
  | 'TransmitTimeout'
  | 'Closed'
  | 'InvalidArg'
  | 'Busy'
  | 'IoError';

export interface RadioError extends Error {
  code: RadioErrorCode;
}

export interface OpenRadioOptions {
  /** The spidev node, default `'/dev/spidev0.0'` (CSN on CE0, GPIO 8). */
  spi?: string;
  /** The SPI clock, 1000 to 10000000 Hz, default 8000000; longer wires want less. */
  speedHz?: number;
  ce: {
    /** The GPIO line wired to the transceiver's CE, as numbered on its chip (GPIO 22: 22). */
    line: number;
    /** A path (`'/dev/gpiochip0'`), a name (`'gpiochip0'`) or a label; by default the chip
     * labelled pinctrl-rp1, pinctrl-bcm2711 or pinctrl-bcm2835, else /dev/gpiochip0. */
    chip?: string;
  };
}

/** One payload for one RF channel, as advertisingFrames() of zelk_node/air gives them. */
export interface RadioFrame {
  rfChannel: number;
  payload: Uint8Array;
}

export interface AdvertiseOptions {
  /** Milliseconds between events before advDelay, 20 to 10240, default 100. */
  interval?: number;
}

/** Sends advertising events until stopped. A fatal error ends advertising and powers the chip
 * down; it is emitted as `'error'` when there is a listener, and `stop()` rejects with it. `'end'`
 * is emitted once advertising has ended, for whatever reason. */
export interface Advertiser extends EventEmitter {
  /** Advertising events sent so far. */
  readonly events: number;
  /** Ends advertising after the current event and powers the chip down. */
  stop(): Promise<void>;
}

export interface ScanOptions {
  /** The BLE advertising channel to listen on: 37 (default), 38 or 39. */
  channel?: 37 | 38 | 39;
  /** Aborting ends the iteration, as leaving the loop does. */
  signal?: AbortSignal;
}

export interface HeardFrame {
  /** The BLE channel index. */
  channel: number;
  /** The radio's channel, MHz above 2400. */
  rfChannel: number;
  /** What the radio received after the access address, for decodeFrame() as it is. */
  payload: Buffer;
  /** When it was taken from the chip, in ms since the epoch (as Date.now()). */
  time: number;
}

export interface Scan extends AsyncIterableIterator<HeardFrame> {
  /** Frames lost because JavaScript fell behind by more than the queue holds. */
  readonly lost: number;
  return(): Promise<IteratorResult<HeardFrame, undefined>>;
}

export interface RadioStatus {
  rxDr: boolean;
  txDs: boolean;
  txDf: boolean;
  /** The pipe of the payload at the head of the receive FIFO; null when it is empty. */
  rxPipe: number | null;
  txFull: boolean;
}

export interface Radio {
  /** The DataRate members this chip has (the older generation lacks Kbps250). */
  readonly dataRates: DataRate[];
  /** The FIFOs' states. */
  readonly fifo: { tx: FifoState; rx: FifoState };
  /** The STATUS register, decoded. */
  readonly status: RadioStatus;
  /** How often a chip that had reset was set up again, and went on. */
  readonly recoveries: number;
  readonly closed: boolean;
  /** Writes every register from `config` and reads each back. */
  configure(config: RadioConfig): void;
  /** A new RadioConfig from the chip's registers. */
  readConfig(): RadioConfig;
  /** Sends one payload; rejects with TransmitTimeout when the chip does not report it sent. */
  send(payload: Uint8Array, options: { rfChannel: number }): Promise<void>;
  /** `frames`: what advertisingFrames() gave, or an array of such results sent in turn, one per
   * event. */
  advertise(frames: readonly RadioFrame[] | readonly (readonly RadioFrame[])[], options?: AdvertiseOptions): Advertiser;
  scan(options?: ScanOptions): Scan;
  /** CE low, power down, the line released and both files closed; idempotent. */
  close(): Promise<void>;
}

export function openRadio(options: OpenRadioOptions): Promise<Radio>;
