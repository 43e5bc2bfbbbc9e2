'use strict';

// The `zelk_node/air` functions over the air module's native operations: options are checked and
// AD structures assembled here, the bit-level work (CRC, whitening, bit order, decoding) is native.
// `createAir(native)` takes the loaded module, so that tests can put another build under it.
const crypto = require('node:crypto');

// The scratch layout of bindings/node/src/air/air_scratch.h.
const SCRATCH = Object.freeze({
  input: 0,
  inputSize: 264,
  pdu: 272,
  url: 536,
  fields: 696,
  temperature: 824,
  size: 832,
});
const F_RECEIVED = 0;
const F_CHANNEL = 1;
const F_STATUS = 2;
const F_HEADER = 3;
const F_DATA_LENGTH = 4;
const F_NAME_OFFSET = 5;
const F_NAME_LENGTH = 6;
const F_FLAGS = 7;
const F_TX_POWER = 8;
const F_BATTERY = 9;
const F_URL_LENGTH = 10;
const F_URL_TX_POWER = 11;
const F_HAS_TEMPERATURE = 12;
const F_STRUCTURE_COUNT = 13;
const F_STRUCTURE_OFFSETS = 14;
const FIELD_COUNT = F_STRUCTURE_OFFSETS + 16;
const ABSENT = -1000;

const REASONS = Object.freeze(['ok', 'length', 'crc', 'pduType', 'structures']);
const PDU_TYPE_NAMES = Object.freeze([
  'ADV_IND',
  'ADV_DIRECT_IND',
  'ADV_NONCONN_IND',
  'SCAN_REQ',
  'SCAN_RSP',
  'CONNECT_IND',
  'ADV_SCAN_IND',
  'ADV_EXT_IND',
]);
// What advertisingFrames sends, and what a successful decode can be.
const SENT_PDU_TYPES = Object.freeze({ ADV_NONCONN_IND: 2, ADV_SCAN_IND: 6, ADV_IND: 0 });
const DECODED_PDU_TYPES = Object.freeze({ ADV_IND: 0, ADV_NONCONN_IND: 2, SCAN_RSP: 4, ADV_SCAN_IND: 6 });
const TX_ADD = 0x40;

const HEADER_SIZE = 2;
const ADDRESS_SIZE = 6;
const CRC_SIZE = 3;
const FRAME_OVERHEAD = HEADER_SIZE + ADDRESS_SIZE + CRC_SIZE;
const MAX_ADV_DATA = 31;
const DEFAULT_PAYLOAD_LENGTH = 32;
const DEFAULT_FLAGS = 0x06;
const EDDYSTONE_UUID = 0xfeaa;
const ADVERTISING_ACCESS_ADDRESS = 0x8e89bed6;
// The access address in the radio's order, as bleConfig() stores it in txAddress.
const RADIO_ACCESS_ADDRESS = Object.freeze([0x71, 0x91, 0x7d, 0x6b]);

const AD_TYPE_NAMES = new Map([
  [0x01, 'Flags'],
  [0x02, 'Incomplete List of 16-bit Service UUIDs'],
  [0x03, 'Complete List of 16-bit Service UUIDs'],
  [0x04, 'Incomplete List of 32-bit Service UUIDs'],
  [0x05, 'Complete List of 32-bit Service UUIDs'],
  [0x06, 'Incomplete List of 128-bit Service UUIDs'],
  [0x07, 'Complete List of 128-bit Service UUIDs'],
  [0x08, 'Shortened Local Name'],
  [0x09, 'Complete Local Name'],
  [0x0a, 'Tx Power Level'],
  [0x16, 'Service Data'],
  [0x20, 'Service Data (32-bit UUID)'],
  [0x21, 'Service Data (128-bit UUID)'],
  [0xff, 'Manufacturer Specific Data'],
]);
const SERVICE_NAMES = new Map([
  [0x180f, 'Battery'],
  [0x1809, 'Health Thermometer'],
  [EDDYSTONE_UUID, 'Eddystone'],
]);

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).toUpperCase().padStart(2, '0'));
const HEX_COLON = HEX.map((text) => `${text}:`);
const hexBytes = (bytes) => Array.from(bytes, (byte) => HEX[byte]).join(' ');

// 16-bit UUIDs by number, made on first use.
const uuid16Names = new Array(65536);
function uuid16(value) {
  return uuid16Names[value] ?? (uuid16Names[value] = value.toString(16).padStart(4, '0'));
}
// A UUID sent least significant byte first, as lower-case hex without dashes.
function uuidAt(bytes, start, width) {
  if (width === 2) return uuid16(bytes[start] | (bytes[start + 1] << 8));
  let text = '';
  for (let i = start + width - 1; i >= start; i -= 1) text += HEX[bytes[i]];
  return text.toLowerCase();
}

function uuidListWidth(type) {
  if (type === 0x02 || type === 0x03) return 2;
  if (type === 0x04 || type === 0x05) return 4;
  if (type === 0x06 || type === 0x07) return 16;
  return 0;
}
function serviceDataWidth(type) {
  if (type === 0x16) return 2;
  if (type === 0x20) return 4;
  if (type === 0x21) return 16;
  return 0;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value !== 'object' && typeof value !== 'function') return String(value);
  if (Buffer.isBuffer(value)) return `a Buffer of ${value.length} bytes`;
  if (value instanceof DataView) return `a DataView of ${value.byteLength} bytes`;
  if (ArrayBuffer.isView(value)) return `a ${value.constructor.name} of ${value.length} elements`;
  if (Array.isArray(value)) return `an array of ${value.length} elements`;
  return `an object (${Object.prototype.toString.call(value).slice(8, -1)})`;
}

function zelkError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}
const invalid = (message) => zelkError('InvalidArg', message);

const isBytes = (value) => value instanceof Uint8Array;
const isChannel = (value) => Number.isInteger(value) && value >= 0 && value <= 39;

const ADDRESS_TEXT = /^[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}$/;

// The address, most significant byte first, from its text or Buffer form; undefined if neither.
function addressBytes(value) {
  if (typeof value === 'string' && ADDRESS_TEXT.test(value)) {
    return Buffer.from(value.replaceAll(':', ''), 'hex');
  }
  if (isBytes(value) && value.length === ADDRESS_SIZE) return Buffer.from(value);
  return undefined;
}

const addressText = (bytes) => Array.from(bytes, (byte) => HEX[byte]).join(':');

// The centre frequency of a channel index in MHz.
function channelFrequency(channel) {
  if (channel <= 10) return 2404 + 2 * channel;
  if (channel <= 36) return 2428 + 2 * (channel - 11);
  return { 37: 2402, 38: 2426, 39: 2480 }[channel];
}

// The AD structures of `bytes`, each as { offset, length, type }; throws InvalidArg naming `what`
// for a zero length byte or a structure that runs past the end.
function splitStructures(bytes, what) {
  const structures = [];
  for (let offset = 0; offset < bytes.length; ) {
    const length = bytes[offset];
    if (length === 0) {
      throw invalid(
        `${what} is not complete AD structures: byte ${offset} is a zero length, which would end the ` +
          `advertising data there (${hexBytes(bytes)})`,
      );
    }
    if (offset + 1 + length > bytes.length) {
      throw invalid(
        `${what} is not complete AD structures: the structure at byte ${offset} claims ${length} ` +
          `bytes after its length byte, but ${bytes.length - offset - 1} follow (${hexBytes(bytes)})`,
      );
    }
    structures.push({ offset, length: 1 + length, type: bytes[offset + 1] });
    offset += 1 + length;
  }
  return structures;
}

function structureName(bytes, structure) {
  const name = AD_TYPE_NAMES.get(structure.type) ?? `AD type 0x${HEX[structure.type]}`;
  if (structure.type === 0x16 && structure.length >= 4) {
    const uuid = bytes[structure.offset + 2] | (bytes[structure.offset + 3] << 8);
    const service = SERVICE_NAMES.get(uuid);
    return `${name} 0x${uuid.toString(16).toUpperCase().padStart(4, '0')}${service ? ` (${service})` : ''}`;
  }
  return name;
}

// A RadioConfig that sends frames as BLE advertising: the four settings bleConfig() makes.
function checkRadio(radio) {
  if (radio === null || typeof radio !== 'object' || typeof radio.payloadLength !== 'number') {
    throw invalid(`radio: expected a RadioConfig, got ${describe(radio)}`);
  }
  const refuse = (setting, value, why, ble) =>
    invalid(`radio.${setting} is ${value}: ${why}; bleConfig() has ${setting} ${ble}`);
  if (radio.crcLength !== 0) {
    throw refuse(
      'crcLength',
      radio.crcLength,
      "the radio would append a CRC of its own, while BLE's CRC-24 is sent as part of the payload",
      '0 (CrcLength.Disabled)',
    );
  }
  if (radio.dataRate !== 0) {
    throw refuse('dataRate', radio.dataRate, 'BLE advertising is sent at 1 Mbps', '0 (DataRate.Mbps1)');
  }
  if (radio.addressLength !== 4) {
    throw refuse(
      'addressLength',
      radio.addressLength,
      'the advertising access address is 4 bytes long',
      '4',
    );
  }
  const txAddress = radio.txAddress;
  if (!isBytes(txAddress) || RADIO_ACCESS_ADDRESS.some((byte, i) => txAddress[i] !== byte)) {
    throw refuse(
      'txAddress',
      isBytes(txAddress) ? hexBytes(txAddress) : describe(txAddress),
      `its first 4 bytes must be the advertising access address 0x${ADVERTISING_ACCESS_ADDRESS.toString(16).toUpperCase()} ` +
        "in the radio's order",
      `${hexBytes(RADIO_ACCESS_ADDRESS)} in its first 4 bytes`,
    );
  }
  return radio.payloadLength;
}

function createAir(native) {
  // The decoder's scratch Buffer, made natively with the function that works in it.
  const scratch = native.decode.scratch;
  if (!Buffer.isBuffer(scratch) || scratch.length < SCRATCH.size) {
    throw new Error('zelk_node/air: the native module has no scratch Buffer of the expected size');
  }
  const fields = new Int32Array(scratch.buffer, scratch.byteOffset + SCRATCH.fields, FIELD_COUNT);
  const temperature = new Float64Array(scratch.buffer, scratch.byteOffset + SCRATCH.temperature, 1);
  const dataStart = SCRATCH.pdu + HEADER_SIZE + ADDRESS_SIZE;

  function advertisingFrames(options) {
    if (options === null || typeof options !== 'object') {
      throw invalid(`options: expected an object, got ${describe(options)}`);
    }
    const {
      address,
      addressType = 'random',
      data = [],
      flags = DEFAULT_FLAGS,
      eddystoneUuid = true,
      pduType = 'ADV_NONCONN_IND',
      radio,
      channels = [37, 38, 39],
    } = options;

    if (address === undefined) {
      throw invalid("address: required, as 'C6:18:AA:C0:FF:EF' or a 6-byte Buffer");
    }
    const addressMsbFirst = addressBytes(address);
    if (addressMsbFirst === undefined) {
      throw invalid(
        `address: expected six bytes as 'C6:18:AA:C0:FF:EF' or a 6-byte Buffer, got ${describe(address)}`,
      );
    }
    if (addressType !== 'random' && addressType !== 'public') {
      throw invalid(`addressType: expected 'random' or 'public', got ${describe(addressType)}`);
    }
    if (!Object.hasOwn(SENT_PDU_TYPES, pduType)) {
      throw invalid(
        `pduType: expected 'ADV_NONCONN_IND', 'ADV_SCAN_IND' or 'ADV_IND', got ${describe(pduType)}`,
      );
    }
    if (flags !== null && !(Number.isInteger(flags) && flags >= 0 && flags <= 0xff)) {
      throw invalid(`flags: expected an integer from 0 to 255 or null, got ${describe(flags)}`);
    }
    if (typeof eddystoneUuid !== 'boolean') {
      throw invalid(`eddystoneUuid: expected true or false, got ${describe(eddystoneUuid)}`);
    }
    if (!Array.isArray(channels) || channels.length === 0) {
      throw invalid(`channels: expected a non-empty array of channel indices, got ${describe(channels)}`);
    }
    channels.forEach((channel, index) => {
      if (!isChannel(channel)) {
        throw invalid(`channels[${index}]: expected a channel index from 0 to 39, got ${describe(channel)}`);
      }
    });
    const payloadLength = radio === undefined ? DEFAULT_PAYLOAD_LENGTH : checkRadio(radio);

    // The parts of AdvData in order, each named for the budget message.
    const items = Array.isArray(data) ? data : [data];
    const parts = items.map((item, index) => {
      const what = Array.isArray(data) ? `data[${index}]` : 'data';
      const bytes = isBytes(item) ? item : item !== null && typeof item === 'object' ? item.buffer : undefined;
      if (!isBytes(bytes)) {
        throw invalid(
          `${what}: expected a Buffer of AD structures or an object with such a \`buffer\`, got ${describe(item)}`,
        );
      }
      return { what, bytes, structures: splitStructures(bytes, what) };
    });

    const given = parts.flatMap((part) =>
      part.structures.map(({ type, offset, length }) => ({ type, offset, length, bytes: part.bytes })),
    );
    const hasEddystoneData = given.some(
      (s) =>
        s.type === 0x16 && s.length >= 4 && (s.bytes[s.offset + 2] | (s.bytes[s.offset + 3] << 8)) === EDDYSTONE_UUID,
    );
    const listsEddystone = given.some((s) => {
      if (s.type !== 0x02 && s.type !== 0x03) return false;
      for (let i = s.offset + 2; i + 1 < s.offset + s.length; i += 2) {
        if ((s.bytes[i] | (s.bytes[i + 1] << 8)) === EDDYSTONE_UUID) return true;
      }
      return false;
    });

    // A Flags structure may appear only once, and the option is where it comes from.
    const ownFlags = parts.find((part) => part.structures.some((structure) => structure.type === 0x01));
    if (ownFlags !== undefined && flags !== null) {
      throw invalid(
        `${ownFlags.what} holds a Flags structure, and the flags option adds one (${describe(flags)}): ` +
          'give the value as `flags`, or `flags: null` to send the one in the data',
      );
    }
    const head = [];
    if (flags !== null) {
      const bytes = Buffer.from([0x02, 0x01, flags]);
      head.push({ what: 'flags', bytes, structures: [{ offset: 0, length: 3, type: 0x01 }] });
    }
    if (hasEddystoneData && !listsEddystone && eddystoneUuid) {
      head.push({
        what: 'the Eddystone UUID list',
        bytes: Buffer.from([0x03, 0x03, 0xaa, 0xfe]),
        structures: [{ offset: 0, length: 4, type: 0x03 }],
      });
    }
    const all = [...head, ...parts];
    const advData = Buffer.concat(all.map((part) => part.bytes));
    if (payloadLength < FRAME_OVERHEAD) {
      throw zelkError(
        'AdvDataTooLong',
        `radio.payloadLength ${payloadLength} cannot hold a frame: header, address and CRC alone take ` +
          `${FRAME_OVERHEAD} bytes; bleConfig() has payloadLength 32, which leaves 21 bytes of AD structures`,
      );
    }
    const room = Math.min(payloadLength - FRAME_OVERHEAD, MAX_ADV_DATA);
    if (advData.length > room) {
      const counts = all.map(
        (part) =>
          `${part.what} ${part.bytes.length} bytes (${
            part.structures.map((structure) => structureName(part.bytes, structure)).join(', ') || 'empty'
          })`,
      );
      const hints = [];
      if (flags !== null) hints.push('leave out the flags (`flags: null`, 3 bytes)');
      if (hasEddystoneData) hints.push('a shorter URL');
      if (payloadLength < DEFAULT_PAYLOAD_LENGTH) {
        hints.push(`a longer payload (radio.payloadLength ${payloadLength} leaves ${room})`);
      }
      hints.push('fewer structures');
      const why =
        payloadLength - FRAME_OVERHEAD < MAX_ADV_DATA
          ? `a ${payloadLength}-byte payload less 11 bytes of header, address and CRC`
          : 'the most a legacy advertising PDU carries';
      throw zelkError(
        'AdvDataTooLong',
        `the AD structures take ${advData.length} bytes (${counts.join(', ')}), ` +
          `${advData.length - room} more than the room of ${room} (${why}); to fit: ${hints.join(', or ')}`,
      );
    }

    const header = SENT_PDU_TYPES[pduType] | (addressType === 'random' ? TX_ADD : 0);
    const addressLsbFirst = Buffer.from(addressMsbFirst).reverse();
    return channels.map((channel) => ({
      channel,
      rfChannel: channelFrequency(channel) - 2400,
      payload: native.encode(header, addressLsbFirst, advData, channel, payloadLength),
    }));
  }

  function decodeFrame(payload, channel) {
    if (!(payload instanceof Uint8Array)) {
      throw invalid(`payload: expected a Buffer, got ${describe(payload)}`);
    }
    if (!isChannel(channel)) {
      throw invalid(`channel: expected a channel index from 0 to 39, got ${describe(channel)}`);
    }
    const received = payload.length < SCRATCH.inputSize ? payload.length : SCRATCH.inputSize;
    scratch.set(received === payload.length ? payload : payload.subarray(0, received), SCRATCH.input);
    fields[F_RECEIVED] = received;
    fields[F_CHANNEL] = channel;
    native.decode();
    const status = fields[F_STATUS];
    if (status !== 0) return { ok: false, reason: REASONS[status] };

    const header = fields[F_HEADER];
    const dataLength = fields[F_DATA_LENGTH];
    // A copy by hand: for these few bytes Buffer#copy's native call costs more than the loop.
    const data = Buffer.allocUnsafe(dataLength);
    for (let i = 0; i < dataLength; i += 1) data[i] = scratch[dataStart + i];
    const a = dataStart - ADDRESS_SIZE;
    const address =
      HEX_COLON[scratch[a + 5]] +
      HEX_COLON[scratch[a + 4]] +
      HEX_COLON[scratch[a + 3]] +
      HEX_COLON[scratch[a + 2]] +
      HEX_COLON[scratch[a + 1]] +
      HEX[scratch[a]];

    const structures = [];
    const serviceUuids = [];
    const serviceData = [];
    let manufacturerData = null;
    const count = fields[F_STRUCTURE_COUNT];
    for (let i = 0; i < count; i += 1) {
      const offset = fields[F_STRUCTURE_OFFSETS + i];
      const end = offset + 1 + data[offset];
      const type = data[offset + 1];
      structures.push({ type, data: data.subarray(offset + 2, end) });
      const listWidth = uuidListWidth(type);
      if (listWidth !== 0) {
        for (let at = offset + 2; at + listWidth <= end; at += listWidth) {
          serviceUuids.push(uuidAt(data, at, listWidth));
        }
        continue;
      }
      const dataWidth = serviceDataWidth(type);
      if (dataWidth !== 0 && offset + 2 + dataWidth <= end) {
        serviceData.push({
          uuid: uuidAt(data, offset + 2, dataWidth),
          data: data.subarray(offset + 2 + dataWidth, end),
        });
      } else if (type === 0xff && manufacturerData === null && offset + 4 <= end) {
        manufacturerData = {
          companyId: data[offset + 2] | (data[offset + 3] << 8),
          data: data.subarray(offset + 4, end),
        };
      }
    }

    const nameOffset = fields[F_NAME_OFFSET];
    const txPower = fields[F_TX_POWER];
    const flags = fields[F_FLAGS];
    const battery = fields[F_BATTERY];
    const urlLength = fields[F_URL_LENGTH];
    return {
      ok: true,
      channel,
      pduType: PDU_TYPE_NAMES[header & 0x0f],
      addressType: header & TX_ADD ? 'random' : 'public',
      address,
      data,
      structures,
      flags: flags === ABSENT ? null : flags,
      name: nameOffset === ABSENT ? null : data.toString('utf8', nameOffset, nameOffset + fields[F_NAME_LENGTH]),
      txPower: txPower === ABSENT ? null : txPower,
      serviceUuids,
      serviceData,
      manufacturerData,
      battery: battery === ABSENT ? null : battery,
      temperature: fields[F_HAS_TEMPERATURE] === 1 ? temperature[0] : null,
      url: urlLength === ABSENT ? null : scratch.toString('utf8', SCRATCH.url, SCRATCH.url + urlLength),
      urlTxPower: urlLength === ABSENT ? null : fields[F_URL_TX_POWER],
    };
  }

  function randomStaticAddress() {
    for (;;) {
      const bytes = crypto.randomBytes(ADDRESS_SIZE);
      bytes[0] |= 0xc0;
      // The 46 random bits may be neither all zero nor all one.
      const rest = [bytes[0] & 0x3f, ...bytes.subarray(1)];
      const allZero = rest.every((byte) => byte === 0);
      const allOne = rest[0] === 0x3f && rest.slice(1).every((byte) => byte === 0xff);
      if (!allZero && !allOne) return addressText(bytes);
    }
  }

  // The PDU and CRC in air order of one encoded frame or successful decode.
  function capturedPdu(frame, index) {
    const what = `frames[${index}]`;
    if (frame === null || typeof frame !== 'object') {
      throw invalid(`${what}: expected a frame of advertisingFrames() or a decode of decodeFrame(), got ${describe(frame)}`);
    }
    if (!isChannel(frame.channel)) {
      throw invalid(`${what}.channel: expected a channel index from 0 to 39, got ${describe(frame.channel)}`);
    }
    if (frame.ok === false) {
      throw invalid(`${what}: a failed decode (reason ${describe(frame.reason)}) holds no PDU to write`);
    }
    if (frame.ok === true) {
      const type = DECODED_PDU_TYPES[frame.pduType];
      if (type === undefined) throw invalid(`${what}.pduType: not an advertising PDU type: ${describe(frame.pduType)}`);
      if (frame.addressType !== 'random' && frame.addressType !== 'public') {
        throw invalid(`${what}.addressType: expected 'random' or 'public', got ${describe(frame.addressType)}`);
      }
      const bytes = addressBytes(frame.address);
      if (bytes === undefined) throw invalid(`${what}.address: not an address: ${describe(frame.address)}`);
      if (!isBytes(frame.data) || frame.data.length > MAX_ADV_DATA) {
        throw invalid(`${what}.data: expected a Buffer of at most 31 bytes, got ${describe(frame.data)}`);
      }
      const header = type | (frame.addressType === 'random' ? TX_ADD : 0);
      return native.airPdu(header, bytes.reverse(), frame.data);
    }
    if (!isBytes(frame.payload)) {
      throw invalid(`${what}.payload: expected a Buffer, got ${describe(frame.payload)}`);
    }
    const pdu = native.dewhiten(frame.payload, frame.channel);
    if (pdu === null) {
      throw invalid(`${what}.payload: its PDU header claims more bytes than the ${frame.payload.length} it has`);
    }
    return pdu;
  }

  // A pcap file of link type 256 (BLUETOOTH_LE_LL_WITH_PHDR), one record per frame, a millisecond
  // apart from the start of 1970.
  function toPcap(frames) {
    if (!Array.isArray(frames)) {
      throw invalid(`frames: expected an array of frames or decodes, got ${describe(frames)}`);
    }
    const records = frames.map((frame, index) => {
      const pdu = capturedPdu(frame, index);
      const record = Buffer.alloc(16 + 10 + 4 + pdu.length);
      record.writeUInt32LE(Math.floor(index / 1000), 0);
      record.writeUInt32LE((index % 1000) * 1000, 4);
      record.writeUInt32LE(record.length - 16, 8);
      record.writeUInt32LE(record.length - 16, 12);
      // The pseudo-header: RF channel number, signal and noise (not given), access address
      // offenses, the reference access address, and flags: dewhitened, reference address valid.
      record[16] = (channelFrequency(frame.channel) - 2402) / 2;
      record.writeUInt32LE(ADVERTISING_ACCESS_ADDRESS, 20);
      record.writeUInt16LE(0x0001 | 0x0010, 24);
      record.writeUInt32LE(ADVERTISING_ACCESS_ADDRESS, 26);
      pdu.copy(record, 30);
      return record;
    });
    const header = Buffer.alloc(24);
    header.writeUInt32LE(0xa1b2c3d4, 0);
    header.writeUInt16LE(2, 4);
    header.writeUInt16LE(4, 6);
    header.writeUInt32LE(65535, 16);
    header.writeUInt32LE(256, 20);
    return Buffer.concat([header, ...records]);
  }

  return { advertisingFrames, decodeFrame, randomStaticAddress, toPcap };
}

module.exports = { createAir };
