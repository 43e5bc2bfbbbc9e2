// Type declarations for zelk_node/air, written by hand to match lib/air.js. The ESM entry
// (air.d.mts) re-exports them by name and as the default export.

/// <reference types="node" />

import type { RadioConfig } from './index.js';

/** A BLE device address, most significant byte first, as `'C6:18:AA:C0:FF:EF'`. */
export type AddressText = string;

export type AddressType = 'random' | 'public';

/** The PDU types advertisingFrames sends. */
export type SentPduType = 'ADV_NONCONN_IND' | 'ADV_SCAN_IND' | 'ADV_IND';

/** The PDU types that carry an advertiser address and AD structures, which decodeFrame decodes. */
export type DecodedPduType = 'ADV_IND' | 'ADV_NONCONN_IND' | 'SCAN_RSP' | 'ADV_SCAN_IND';

/** Anything that holds complete AD structures: a Buffer (or any typed array or DataView, read byte
 * for byte), or an object with such a `buffer` (BatteryService, TemperatureService and UrlService
 * qualify). */
export type AdStructures = ArrayBufferView | { readonly buffer: ArrayBufferView };

export interface AdvertisingOptions {
  /** The advertiser address: `'C6:18:AA:C0:FF:EF'` or a 6-byte Buffer in that order. */
  address: AddressText | ArrayBufferView;
  /** Default `'random'`. */
  addressType?: AddressType;
  /** A Complete Local Name structure (AD type 0x09) of this text as UTF-8, after the flags and
   * the Eddystone UUID list; counted in the budget like the others. */
  name?: string;
  /** The AD structures in order, after the flags, the Eddystone UUID list and the name. */
  data?: AdStructures | readonly AdStructures[];
  /** The Flags structure's value, default 0x06; `null` leaves the structure out. */
  flags?: number | null;
  /** Add the Complete List of 16-bit Service UUIDs with 0xFEAA when Eddystone service data is
   * present and no list names it; default `true`. */
  eddystoneUuid?: boolean;
  /** Default `'ADV_NONCONN_IND'`. */
  pduType?: SentPduType;
  /** The radio the frames are for, a RadioConfig of zelk_node; its `payloadLength` (at most 32) sets
   * the frame length, otherwise 32. Refused unless its settings send BLE as bleConfig()'s do. */
  radio?: RadioConfig;
  /** Channel indices 0 to 39; default `[37, 38, 39]`. */
  channels?: readonly number[];
}

/** One frame, ready for the radio's transmit FIFO. */
export interface AdvertisingFrame {
  /** The BLE channel index. */
  channel: number;
  /** The radio's channel, MHz above 2400: 2, 26 and 80 for channels 37, 38 and 39. */
  rfChannel: number;
  /** Exactly the radio's payload length: whitened, in the radio's bit order, CRC included, the
   * rest zero. */
  payload: Buffer;
}

export interface AdStructure {
  type: number;
  data: Buffer;
}

export interface ServiceData {
  /** Lower-case hex, most significant digit first: `'feaa'`, or 8 or 32 digits. */
  uuid: string;
  data: Buffer;
}

export interface ManufacturerData {
  companyId: number;
  data: Buffer;
}

export interface DecodedFrame {
  ok: true;
  channel: number;
  pduType: DecodedPduType;
  addressType: AddressType;
  address: AddressText;
  /** The AdvData. */
  data: Buffer;
  /** Every AD structure, up to a zero length byte. */
  structures: AdStructure[];
  flags: number | null;
  /** The complete local name, else the shortened one. */
  name: string | null;
  txPower: number | null;
  /** The UUIDs of every 16-, 32- and 128-bit service UUID list, as in `ServiceData.uuid`. */
  serviceUuids: string[];
  serviceData: ServiceData[];
  /** The first Manufacturer Specific Data structure. */
  manufacturerData: ManufacturerData | null;
  /** The level in 0x180F service data. */
  battery: number | null;
  /** 0x1809 service data as an IEEE 11073 FLOAT: may be negative, NaN or infinite. */
  temperature: number | null;
  /** From an Eddystone-URL frame. */
  url: string | null;
  urlTxPower: number | null;
}

export type FrameLoss = 'length' | 'crc' | 'pduType' | 'structures';

export interface LostFrame {
  ok: false;
  reason: FrameLoss;
}

/** The error codes this module throws, as `code` of a plain `Error`. */
export type AirErrorCode = 'InvalidArg' | 'AdvDataTooLong';

export interface AirError extends Error {
  code: AirErrorCode;
}

/** One frame per channel. Throws AdvDataTooLong when the structures do not fit, InvalidArg for
 * any other bad option, an option of another name included. */
export function advertisingFrames(options: AdvertisingOptions): AdvertisingFrame[];

/** Decodes what the radio received after its address on `channel`. Never throws for any bytes;
 * InvalidArg for a payload that is not a Buffer (or another typed array or DataView) or a channel
 * outside 0 to 39. */
export function decodeFrame(payload: ArrayBufferView, channel: number): DecodedFrame | LostFrame;

/** A random static address from a cryptographic random source. */
export function randomStaticAddress(): AddressText;

/** A pcap file (link type 256, BLUETOOTH_LE_LL_WITH_PHDR) of encoded frames or successful
 * decodes. */
export function toPcap(
  frames: ReadonlyArray<{ readonly channel: number; readonly payload: ArrayBufferView } | DecodedFrame>,
): Buffer;
