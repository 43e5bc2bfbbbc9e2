'use strict';

// The `zelk_node/air` functions over the air module's native operations: options are checked and
// AD structures assembled here, the bit-level work (CRC, whitening, bit order, decoding) is native.
// Every option, list element, data item and radio setting is read exactly once into a plain value
// (bytes copied out at once), checked, and the frames are built from those values alone, so that
// getters and Proxies cannot change what was checked.
//
// `createAir(native, { radioConfig })` takes the loaded module and a function giving the
// RadioConfig class whose instances `radio` accepts, so that tests can put other builds under it.
const crypto = require('node:crypto');
const { types } = require('node:util');

const {
  HEX,
  byteView,
  copyBytes,
  describe,
  hexBytes,
  invalid,
  quote,
  readList,
  typedArrayBuffer,
  typedArrayLength,
  typedArrayName,
  typedArrayOffset,
  zelkError,
} = require('./air-input');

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
// The radio's FIFO holds 32 bytes: the longest payload it sends, and bleConfig()'s.
const MAX_PAYLOAD_LENGTH = 32;
const DEFAULT_FLAGS = 0x06;
const EDDYSTONE_UUID = 0xfeaa;
const FLAGS_TYPE = 0x01;
const COMPLETE_NAME_TYPE = 0x09;
const ADVERTISING_ACCESS_ADDRESS = 0x8e89bed6;
// The access address in the radio's order, as bleConfig() stores it in txAddress.
const RADIO_ACCESS_ADDRESS = Object.freeze([0x71, 0x91, 0x7d, 0x6b]);
// The radio channels of the advertising channels, which a receiver's radio.channel holds.
const ADVERTISING_RF_CHANNELS = new Map([
  [2, 37],
  [26, 38],
  [80, 39],
]);

const OPTION_NAMES = Object.freeze([
  'address',
  'addressType',
  'pduType',
  'flags',
  'eddystoneUuid',
  'name',
  'channels',
  'radio',
  'data',
]);
// What a user may look for among the options, and where it is instead.
const OPTION_HINTS = new Map([
  ['interval', 'how often the frames are sent is up to the code that sends them'],
  ['txPower', 'a Tx Power Level structure goes in `data`, as Buffer.from([0x02, 0x0a, power])'],
  ['channel', 'the option is `channels`, a list of channel indices'],
]);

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

const HEX_COLON = HEX.map((text) => `${text}:`);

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

const isChannel = (value) => Number.isInteger(value) && value >= 0 && value <= 39;

// Why `value` is no channel index, for the message of the option or argument `what`.
function channelProblem(what, value) {
  const advertising = typeof value === 'number' && value > 39 ? ADVERTISING_RF_CHANNELS.get(value) : undefined;
  if (advertising !== undefined) {
    return invalid(
      `${what}: rfChannel ${value} is advertising channel ${advertising}; channels take the channel index ` +
        `0 to 39 (37, 38 and 39 are sent at rfChannel 2, 26 and 80)`,
    );
  }
  return invalid(`${what}: expected a channel index from 0 to 39, got ${describe(value)}`);
}

const ADDRESS_TEXT = /^[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}$/;

// The address, most significant byte first, from its text or bytes; undefined if neither.
function addressBytes(value) {
  if (typeof value === 'string') {
    return ADDRESS_TEXT.test(value) ? Buffer.from(value.replaceAll(':', ''), 'hex') : undefined;
  }
  const bytes = copyBytes(value);
  return bytes !== undefined && bytes.length === ADDRESS_SIZE ? bytes : undefined;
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

// Own enumerable option names that advertisingFrames does not take.
function refuseUnknownOptions(options) {
  const unknown = Object.keys(options).filter((key) => !OPTION_NAMES.includes(key));
  if (unknown.length === 0) return;
  const shown = unknown.slice(0, 5).map((key) => `\`${quote(key).slice(1, -1)}\``);
  if (unknown.length > 5) shown.push(`${unknown.length - 5} more`);
  const hints = unknown.filter((key) => OPTION_HINTS.has(key)).map((key) => `${key}: ${OPTION_HINTS.get(key)}`);
  throw invalid(
    `unknown option${unknown.length === 1 ? '' : 's'} ${shown.join(', ')}: advertisingFrames takes ` +
      `${OPTION_NAMES.slice(0, -1).join(', ')} and ${OPTION_NAMES.at(-1)}${hints.length ? ` (${hints.join('; ')})` : ''}`,
  );
}

// Lone surrogates have no UTF-8 form: Buffer.from would put U+FFFD in their place.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

// The settings of a radio that advertisingFrames reads, in the order it checks them.
const RADIO_SETTINGS = Object.freeze([
  'crcLength',
  'dataRate',
  'addressLength',
  'txAddress',
  'ackPayloads',
  'dynamicPayloads',
  'autoAck',
  'payloadLength',
]);

// A function that reads the settings of a radio, each once, through the RadioConfig class's own
// accessors: they read what the object holds natively, whatever the object's own properties say,
// and throw for anything that is not an instance of that class (a Proxy over one included).
function radioReader(radioConfigClass) {
  let getters;
  return function readRadio(radio) {
    if (getters === undefined) {
      const { prototype } = radioConfigClass();
      getters = RADIO_SETTINGS.map((setting) => {
        const { get } = Object.getOwnPropertyDescriptor(prototype, setting);
        return [setting, Function.prototype.call.bind(get)];
      });
    }
    const notRadio = () =>
      invalid(
        `radio: expected a RadioConfig, got ${describe(radio)}: one that zelk_node made (bleConfig() or ` +
          'new RadioConfig()), not a copy or a Proxy of one',
      );
    if (radio === null || typeof radio !== 'object') throw notRadio();
    const settings = {};
    try {
      for (const [setting, get] of getters) settings[setting] = get(radio);
    } catch {
      throw notRadio();
    }
    if (!Number.isInteger(settings.payloadLength) || settings.payloadLength < 0 || settings.payloadLength > 255) {
      throw notRadio();
    }
    return settings;
  };
}

// A radio that sends frames as BLE advertising: the settings bleConfig() makes. Gives its
// payload length.
function checkRadio(settings) {
  const refuse = (setting, value, why, ble) =>
    invalid(`radio.${setting} is ${value}: ${why}; bleConfig() has ${setting} ${ble}`);
  const { crcLength, dataRate, addressLength, txAddress, ackPayloads, dynamicPayloads, autoAck, payloadLength } =
    settings;
  if (crcLength !== 0) {
    throw refuse(
      'crcLength',
      describe(crcLength),
      "the radio would append a CRC of its own, while BLE's CRC-24 is sent as part of the payload",
      '0 (CrcLength.Disabled)',
    );
  }
  if (dataRate !== 0) {
    throw refuse('dataRate', describe(dataRate), 'BLE advertising is sent at 1 Mbps', '0 (DataRate.Mbps1)');
  }
  if (addressLength !== 4) {
    throw refuse('addressLength', describe(addressLength), 'the advertising access address is 4 bytes long', '4');
  }
  const address = copyBytes(txAddress);
  if (address === undefined || RADIO_ACCESS_ADDRESS.some((byte, i) => address[i] !== byte)) {
    throw refuse(
      'txAddress',
      address === undefined ? describe(txAddress) : hexBytes(address),
      `its first 4 bytes must be the advertising access address 0x${ADVERTISING_ACCESS_ADDRESS.toString(16).toUpperCase()} ` +
        "in the radio's order",
      `${hexBytes(Buffer.from(RADIO_ACCESS_ADDRESS))} in its first 4 bytes`,
    );
  }
  if (ackPayloads !== false) {
    throw refuse(
      'ackPayloads',
      describe(ackPayloads),
      'acknowledgement payloads need acknowledgements, which no scanner sends',
      'false',
    );
  }
  if (dynamicPayloads !== false) {
    throw refuse(
      'dynamicPayloads',
      describe(dynamicPayloads),
      'the radio would send a length field of its own in front of the frame',
      'false',
    );
  }
  if (autoAck !== 0) {
    throw refuse(
      'autoAck',
      describe(autoAck),
      'a pipe with automatic acknowledgement waits for an acknowledgement that no scanner sends, and sends ' +
        'the frame again',
      '0',
    );
  }
  if (payloadLength > MAX_PAYLOAD_LENGTH) {
    throw refuse(
      'payloadLength',
      describe(payloadLength),
      `the radio's FIFO holds ${MAX_PAYLOAD_LENGTH} bytes, the most it sends after its address`,
      `${MAX_PAYLOAD_LENGTH}`,
    );
  }
  return payloadLength;
}

// One part of the AdvData: its bytes (a copy of the caller's), its structures and its name.
function dataPart(item, what) {
  const expected = `expected a Buffer of AD structures or an object with such a \`buffer\`, got `;
  let bytes = copyBytes(item);
  if (bytes === undefined) {
    if (item === null || typeof item !== 'object' || typeof item === 'function') throw invalid(`${what}: ${expected}${describe(item)}`);
    // A Proxy's `buffer` would be read through the caller's handler from an object that may be a
    // view itself, whose getters refuse the Proxy: the bytes are not readable through it.
    if (types.isProxy(item)) throw invalid(`${what}: ${expected}a Proxy (give the Buffer itself)`);
    const buffer = item.buffer;
    bytes = copyBytes(buffer);
    if (bytes === undefined) throw invalid(`${what}.buffer: ${expected}${describe(buffer)}`);
  }
  return { what, bytes, structures: splitStructures(bytes, what) };
}

function createAir(native, { radioConfig = () => require('./index').RadioConfig } = {}) {
  const readRadio = radioReader(radioConfig);

  // The decoder's scratch Buffer, made natively with the function that works in it, and its
  // layout, which the native module gives from its own constants.
  const scratch = native.decode.scratch;
  const layout = native.decode.layout;
  const need = (part, name) => {
    const value = layout?.[part]?.[name];
    if (!Number.isInteger(value)) {
      throw new Error(`zelk_node/air: the native module's scratch layout has no ${part}.${name}`);
    }
    return value;
  };
  const SCRATCH = Object.freeze({
    input: need('offsets', 'input'),
    inputSize: need('offsets', 'inputSize'),
    pdu: need('offsets', 'pdu'),
    url: need('offsets', 'url'),
    fields: need('offsets', 'fields'),
    temperature: need('offsets', 'temperature'),
    size: need('offsets', 'size'),
  });
  const F_RECEIVED = need('fields', 'received');
  const F_CHANNEL = need('fields', 'channel');
  const F_STATUS = need('fields', 'status');
  const F_HEADER = need('fields', 'header');
  const F_DATA_LENGTH = need('fields', 'dataLength');
  const F_NAME_OFFSET = need('fields', 'nameOffset');
  const F_NAME_LENGTH = need('fields', 'nameLength');
  const F_FLAGS = need('fields', 'flags');
  const F_TX_POWER = need('fields', 'txPower');
  const F_BATTERY = need('fields', 'battery');
  const F_URL_LENGTH = need('fields', 'urlLength');
  const F_URL_TX_POWER = need('fields', 'urlTxPower');
  const F_HAS_TEMPERATURE = need('fields', 'hasTemperature');
  const F_STRUCTURE_COUNT = need('fields', 'structureCount');
  const F_STRUCTURE_OFFSETS = need('fields', 'structureOffsets');
  const FIELD_COUNT = need('constants', 'fieldCount');
  const ABSENT = need('constants', 'absent');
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
    refuseUnknownOptions(options);

    // Each option is read once, and checked as it is read.
    const address = options.address;
    if (address === undefined) {
      throw invalid("address: required, as 'C6:18:AA:C0:FF:EF' or a 6-byte Buffer");
    }
    const addressMsbFirst = addressBytes(address);
    if (addressMsbFirst === undefined) {
      throw invalid(
        `address: expected six bytes as 'C6:18:AA:C0:FF:EF' or a 6-byte Buffer, got ${describe(address)}`,
      );
    }
    const givenAddressType = options.addressType;
    const addressType = givenAddressType === undefined ? 'random' : givenAddressType;
    if (addressType !== 'random' && addressType !== 'public') {
      throw invalid(`addressType: expected 'random' or 'public', got ${describe(addressType)}`);
    }
    const givenPduType = options.pduType;
    const pduType = givenPduType === undefined ? 'ADV_NONCONN_IND' : givenPduType;
    if (typeof pduType !== 'string' || !Object.hasOwn(SENT_PDU_TYPES, pduType)) {
      throw invalid(
        `pduType: expected 'ADV_NONCONN_IND', 'ADV_SCAN_IND' or 'ADV_IND', got ${describe(pduType)}`,
      );
    }
    const givenFlags = options.flags;
    const flags = givenFlags === undefined ? DEFAULT_FLAGS : givenFlags;
    if (flags !== null && !(Number.isInteger(flags) && flags >= 0 && flags <= 0xff)) {
      throw invalid(`flags: expected an integer from 0 to 255 or null, got ${describe(flags)}`);
    }
    const givenEddystoneUuid = options.eddystoneUuid;
    const eddystoneUuid = givenEddystoneUuid === undefined ? true : givenEddystoneUuid;
    if (typeof eddystoneUuid !== 'boolean') {
      throw invalid(`eddystoneUuid: expected true or false, got ${describe(eddystoneUuid)}`);
    }
    const name = options.name;
    if (name !== undefined && (typeof name !== 'string' || LONE_SURROGATE.test(name))) {
      throw invalid(
        `name: expected a string of whole characters (it is sent as UTF-8), got ${describe(name)}` +
          (typeof name === 'string' ? ', which holds half of a surrogate pair' : ''),
      );
    }
    const givenChannels = options.channels;
    let channels = [37, 38, 39];
    if (givenChannels !== undefined) {
      if (!Array.isArray(givenChannels)) {
        throw invalid(`channels: expected a non-empty array of channel indices, got ${describe(givenChannels)}`);
      }
      channels = readList(givenChannels, 'channels', 'a channel index from 0 to 39');
      if (channels.length === 0) {
        throw invalid(`channels: expected a non-empty array of channel indices, got ${describe(givenChannels)}`);
      }
      channels.forEach((channel, index) => {
        if (!isChannel(channel)) throw channelProblem(`channels[${index}]`, channel);
      });
    }
    const radio = options.radio;
    const payloadLength = radio === undefined ? MAX_PAYLOAD_LENGTH : checkRadio(readRadio(radio));

    // The parts of AdvData in order, each named for the budget message.
    const data = options.data;
    let parts = [];
    if (Array.isArray(data)) {
      const expected = 'a Buffer of AD structures or an object with such a `buffer`';
      parts = readList(data, 'data', expected).map((item, index) => dataPart(item, `data[${index}]`));
    } else if (data !== undefined) {
      parts = [dataPart(data, 'data')];
    }

    const given = parts.flatMap((part) =>
      part.structures.map(({ type, offset, length }) => ({ type, offset, length, part })),
    );
    const eddystoneData = given.some(
      ({ type, offset, length, part: { bytes } }) =>
        type === 0x16 && length >= 4 && (bytes[offset + 2] | (bytes[offset + 3] << 8)) === EDDYSTONE_UUID,
    );
    const listsEddystone = given.some(({ type, offset, length, part: { bytes } }) => {
      if (type !== 0x02 && type !== 0x03) return false;
      for (let i = offset + 2; i + 1 < offset + length; i += 2) {
        if ((bytes[i] | (bytes[i + 1] << 8)) === EDDYSTONE_UUID) return true;
      }
      return false;
    });

    // A Flags structure may appear only once, and so may a Complete Local Name.
    const flagsGiven = given.filter(({ type }) => type === FLAGS_TYPE);
    if (flagsGiven.length > 0 && flags !== null) {
      throw invalid(
        `${flagsGiven[0].part.what} holds a Flags structure, and the flags option adds one (${describe(flags)}): ` +
          'give the value as `flags`, or `flags: null` to send the one in the data',
      );
    }
    if (flagsGiven.length > 1) {
      const [first, second] = flagsGiven;
      throw invalid(
        (first.part === second.part
          ? `${first.part.what} holds two Flags structures`
          : `${second.part.what} holds a Flags structure, and so does ${first.part.what}`) +
          ': a Flags structure may appear once in an advertisement',
      );
    }
    const namesGiven = given.filter(({ type }) => type === COMPLETE_NAME_TYPE);
    if (namesGiven.length > 0 && name !== undefined) {
      throw invalid(
        `${namesGiven[0].part.what} holds a Complete Local Name structure, and the name option adds one ` +
          `(${describe(name)}): give the name one way`,
      );
    }

    const head = [];
    if (flags !== null) {
      const bytes = Buffer.from([0x02, FLAGS_TYPE, flags]);
      head.push({ what: 'flags', bytes, structures: [{ offset: 0, length: 3, type: FLAGS_TYPE }] });
    }
    if (eddystoneData && !listsEddystone && eddystoneUuid) {
      head.push({
        what: 'the Eddystone UUID list',
        bytes: Buffer.from([0x03, 0x03, 0xaa, 0xfe]),
        structures: [{ offset: 0, length: 4, type: 0x03 }],
      });
    }
    if (name !== undefined) {
      const text = Buffer.from(name, 'utf8');
      // A name too long for a length byte is refused below, by the budget, as any other.
      const bytes = Buffer.concat([Buffer.from([(text.length + 1) & 0xff, COMPLETE_NAME_TYPE]), text]);
      head.push({ what: 'name', bytes, structures: [{ offset: 0, length: bytes.length, type: COMPLETE_NAME_TYPE }] });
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
    const room = payloadLength - FRAME_OVERHEAD;
    if (advData.length > room) {
      const counts = all.map(
        (part) =>
          `${part.what} ${part.bytes.length} bytes (${
            part.structures.map((structure) => structureName(part.bytes, structure)).join(', ') || 'empty'
          })`,
      );
      const hints = [];
      if (flags !== null) hints.push('leave out the flags (`flags: null`, 3 bytes)');
      if (eddystoneData) hints.push('a shorter URL');
      if (name !== undefined) hints.push('a shorter name');
      if (payloadLength < MAX_PAYLOAD_LENGTH) {
        hints.push(`a longer payload (radio.payloadLength ${payloadLength} leaves ${room})`);
      }
      hints.push('fewer structures (send the others in frames of their own, in turn)');
      throw zelkError(
        'AdvDataTooLong',
        `the AD structures take ${advData.length} bytes (${counts.join(', ')}), ` +
          `${advData.length - room} more than the room of ${room} (a ${payloadLength}-byte payload less ` +
          `${FRAME_OVERHEAD} bytes of header, address and CRC); to fit: ${hints.join(', or ')}`,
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

  // Copies what was received into the scratch input, as many bytes as it holds; gives the count,
  // or undefined for a value that is neither a typed array nor a DataView.
  function receive(payload) {
    // A Uint8Array of any realm, Buffers included: copied by the view's own length and bytes.
    if (typedArrayName(payload) === 'Uint8Array') {
      const length = typedArrayLength(payload);
      if (length <= SCRATCH.inputSize) {
        scratch.set(payload, SCRATCH.input);
        return length;
      }
      scratch.set(new Uint8Array(typedArrayBuffer(payload), typedArrayOffset(payload), SCRATCH.inputSize), SCRATCH.input);
      return SCRATCH.inputSize;
    }
    const view = byteView(payload);
    if (view === undefined) return undefined;
    const length = Math.min(view.length, SCRATCH.inputSize);
    scratch.set(length === view.length ? view : view.subarray(0, length), SCRATCH.input);
    return length;
  }

  function decodeFrame(payload, channel) {
    const received = receive(payload);
    if (received === undefined) throw invalid(`payload: expected a Buffer, got ${describe(payload)}`);
    if (!isChannel(channel)) throw channelProblem('channel', channel);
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

  // The channel and the PDU and CRC in air order of one encoded frame or successful decode, each
  // property read once.
  function capturedPdu(frame, index) {
    const what = `frames[${index}]`;
    if (frame === null || typeof frame !== 'object') {
      throw invalid(`${what}: expected a frame of advertisingFrames() or a decode of decodeFrame(), got ${describe(frame)}`);
    }
    const ok = frame.ok;
    if (ok === false) {
      throw invalid(`${what}: a failed decode (reason ${describe(frame.reason)}) holds no PDU to write`);
    }
    const channel = frame.channel;
    if (!isChannel(channel)) throw channelProblem(`${what}.channel`, channel);
    if (ok === true) {
      const pduType = frame.pduType;
      const type = typeof pduType === 'string' && Object.hasOwn(DECODED_PDU_TYPES, pduType) ? DECODED_PDU_TYPES[pduType] : undefined;
      if (type === undefined) throw invalid(`${what}.pduType: not an advertising PDU type: ${describe(pduType)}`);
      const addressType = frame.addressType;
      if (addressType !== 'random' && addressType !== 'public') {
        throw invalid(`${what}.addressType: expected 'random' or 'public', got ${describe(addressType)}`);
      }
      const address = frame.address;
      const bytes = addressBytes(address);
      if (bytes === undefined) throw invalid(`${what}.address: not an address: ${describe(address)}`);
      const givenData = frame.data;
      const data = copyBytes(givenData);
      if (data === undefined || data.length > MAX_ADV_DATA) {
        throw invalid(`${what}.data: expected a Buffer of at most 31 bytes, got ${describe(givenData)}`);
      }
      const header = type | (addressType === 'random' ? TX_ADD : 0);
      return { channel, pdu: native.airPdu(header, bytes.reverse(), data) };
    }
    const givenPayload = frame.payload;
    const payload = copyBytes(givenPayload);
    if (payload === undefined) {
      throw invalid(`${what}.payload: expected a Buffer, got ${describe(givenPayload)}`);
    }
    const pdu = native.dewhiten(payload, channel);
    if (pdu === null) {
      throw invalid(`${what}.payload: its PDU header claims more bytes than the ${payload.length} it has`);
    }
    return { channel, pdu };
  }

  // A pcap file of link type 256 (BLUETOOTH_LE_LL_WITH_PHDR), one record per frame, a millisecond
  // apart from the start of 1970.
  function toPcap(frames) {
    if (!Array.isArray(frames)) {
      throw invalid(`frames: expected an array of frames or decodes, got ${describe(frames)}`);
    }
    const expected = 'a frame of advertisingFrames() or a decode of decodeFrame()';
    const records = readList(frames, 'frames', expected).map((frame, index) => {
      const { channel, pdu } = capturedPdu(frame, index);
      const record = Buffer.alloc(16 + 10 + 4 + pdu.length);
      record.writeUInt32LE(Math.floor(index / 1000), 0);
      record.writeUInt32LE((index % 1000) * 1000, 4);
      record.writeUInt32LE(record.length - 16, 8);
      record.writeUInt32LE(record.length - 16, 12);
      // The pseudo-header: RF channel number, signal and noise (not given), access address
      // offenses, the reference access address, and flags: dewhitened, reference address valid.
      record[16] = (channelFrequency(channel) - 2402) / 2;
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
