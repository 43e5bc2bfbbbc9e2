'use strict';

// A decoder in plain JavaScript that does the work of decodeFrame, for the benchmark: bit order,
// dewhitening, CRC-24, the PDU header, the AD structures and the same result object. Table-driven
// like the native code, so that the comparison is of the two languages and the boundary, not of
// two algorithms.

const REVERSED = new Uint8Array(256);
for (let byte = 0; byte < 256; byte += 1) {
  let reversed = 0;
  for (let bit = 0; bit < 8; bit += 1) reversed |= ((byte >> bit) & 1) << (7 - bit);
  REVERSED[byte] = reversed;
}

// The whitening register a byte at a time: output mask and next state for each of 128 states.
const WHITEN_MASK = new Uint8Array(128);
const WHITEN_NEXT = new Uint8Array(128);
for (let state = 0; state < 128; state += 1) {
  let reg = state;
  let mask = 0;
  for (let bit = 0; bit < 8; bit += 1) {
    const out = (reg >> 6) & 1;
    mask |= out << bit;
    reg = (((reg << 1) & 0x7f) | out) ^ (out << 4);
  }
  WHITEN_MASK[state] = mask;
  WHITEN_NEXT[state] = reg;
}
const WHITEN_START = new Uint8Array(40);
for (let channel = 0; channel < 40; channel += 1) {
  let state = 1;
  for (let bit = 0; bit < 6; bit += 1) state |= ((channel >> (5 - bit)) & 1) << (bit + 1);
  WHITEN_START[channel] = state;
}

const CRC_TABLE = new Int32Array(256);
for (let index = 0; index < 256; index += 1) {
  let reg = index << 16;
  for (let bit = 0; bit < 8; bit += 1) reg = reg & 0x800000 ? (reg << 1) ^ 0x65b : reg << 1;
  CRC_TABLE[index] = reg & 0xffffff;
}

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).toUpperCase().padStart(2, '0'));
const PDU_TYPES = ['ADV_IND', null, 'ADV_NONCONN_IND', null, 'SCAN_RSP', null, 'ADV_SCAN_IND'];
const uuid16Names = new Array(65536);
const uuid16 = (value) => uuid16Names[value] ?? (uuid16Names[value] = value.toString(16).padStart(4, '0'));
function uuidAt(bytes, start, width) {
  if (width === 2) return uuid16(bytes[start] | (bytes[start + 1] << 8));
  let text = '';
  for (let i = start + width - 1; i >= start; i -= 1) text += HEX[bytes[i]];
  return text.toLowerCase();
}
const SCHEMES = ['http://www.', 'https://www.', 'http://', 'https://'];
const EXPANSIONS = ['.com/', '.org/', '.edu/', '.net/', '.info/', '.biz/', '.gov/',
  '.com', '.org', '.edu', '.net', '.info', '.biz', '.gov'];

function ieee11073(bytes, at) {
  const raw = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
  if (raw === 0x7ffffe) return Infinity;
  if (raw === 0x800002) return -Infinity;
  if (raw === 0x7fffff || raw === 0x800000 || raw === 0x800001) return NaN;
  const mantissa = raw >= 0x800000 ? raw - 0x1000000 : raw;
  const exponent = (bytes[at + 3] << 24) >> 24;
  const scale = 10 ** Math.abs(exponent);
  return exponent < 0 ? mantissa / scale : mantissa * scale;
}

const work = new Uint8Array(264);

function decodeFramePlain(payload, channel) {
  if (!(payload instanceof Uint8Array)) throw new TypeError('payload: expected a Buffer');
  if (!Number.isInteger(channel) || channel < 0 || channel > 39) throw new RangeError('channel');
  if (payload.length < 5) return { ok: false, reason: 'length' };
  let state = WHITEN_START[channel];
  for (let i = 0; i < 2; i += 1) {
    work[i] = REVERSED[payload[i]] ^ WHITEN_MASK[state];
    state = WHITEN_NEXT[state];
  }
  const total = 2 + work[1] + 3;
  if (total > payload.length) return { ok: false, reason: 'length' };
  const length = work[1];
  if (length < 6 || length > 37) return { ok: false, reason: 'length' };
  let crc = 0x555555;
  for (let i = 2; i < total; i += 1) {
    work[i] = REVERSED[payload[i]] ^ WHITEN_MASK[state];
    state = WHITEN_NEXT[state];
  }
  for (let i = 0; i < total - 3; i += 1) {
    crc = ((crc << 8) & 0xffffff) ^ CRC_TABLE[((crc >> 16) ^ REVERSED[work[i]]) & 0xff];
  }
  if (REVERSED[(crc >> 16) & 0xff] !== work[total - 3] || REVERSED[(crc >> 8) & 0xff] !== work[total - 2] ||
      REVERSED[crc & 0xff] !== work[total - 1]) {
    return { ok: false, reason: 'crc' };
  }
  const header = work[0];
  const pduType = PDU_TYPES[header & 0x0f];
  if (pduType === undefined || pduType === null) return { ok: false, reason: 'pduType' };
  const end = 2 + length;
  for (let at = 8; at < end; ) {
    const size = work[at];
    if (size === 0) break;
    if (at + 1 + size > end) return { ok: false, reason: 'structures' };
    at += 1 + size;
  }

  const data = Buffer.allocUnsafe(length - 6);
  for (let i = 0; i < data.length; i += 1) data[i] = work[8 + i];
  const address = `${HEX[work[7]]}:${HEX[work[6]]}:${HEX[work[5]]}:${HEX[work[4]]}:${HEX[work[3]]}:${HEX[work[2]]}`;
  const structures = [];
  const serviceUuids = [];
  const serviceData = [];
  let manufacturerData = null;
  let flags = null;
  let name = null;
  let shortName = null;
  let txPower = null;
  let battery = null;
  let temperature = null;
  let url = null;
  let urlTxPower = null;
  for (let offset = 0; offset < data.length; ) {
    const size = data[offset];
    if (size === 0) break;
    const stop = offset + 1 + size;
    const type = data[offset + 1];
    const body = offset + 2;
    structures.push({ type, data: data.subarray(body, stop) });
    const listWidth = type === 2 || type === 3 ? 2 : type === 4 || type === 5 ? 4 : type === 6 || type === 7 ? 16 : 0;
    const dataWidth = type === 0x16 ? 2 : type === 0x20 ? 4 : type === 0x21 ? 16 : 0;
    if (listWidth !== 0) {
      for (let at = body; at + listWidth <= stop; at += listWidth) serviceUuids.push(uuidAt(data, at, listWidth));
    } else if (dataWidth !== 0 && body + dataWidth <= stop) {
      serviceData.push({ uuid: uuidAt(data, body, dataWidth), data: data.subarray(body + dataWidth, stop) });
      if (dataWidth === 2) {
        const uuid = data[body] | (data[body + 1] << 8);
        const service = body + 2;
        if (uuid === 0x180f && battery === null && service < stop) battery = data[service];
        else if (uuid === 0x1809 && temperature === null && service + 4 <= stop) temperature = ieee11073(data, service);
        else if (uuid === 0xfeaa && url === null && service + 3 <= stop && data[service] === 0x10) {
          urlTxPower = (data[service + 1] << 24) >> 24;
          let at = service + 2;
          let text = '';
          if (data[at] < 4) text = SCHEMES[data[at++]];
          for (; at < stop; at += 1) {
            const byte = data[at];
            text += byte < 14 ? EXPANSIONS[byte] : String.fromCharCode(byte);
          }
          url = text;
        }
      }
    } else if (type === 0xff) {
      if (manufacturerData === null && body + 2 <= stop) {
        manufacturerData = { companyId: data[body] | (data[body + 1] << 8), data: data.subarray(body + 2, stop) };
      }
    } else if (type === 0x01) {
      if (flags === null && size > 1) flags = data[body];
    } else if (type === 0x09) {
      if (name === null) name = data.toString('utf8', body, stop);
    } else if (type === 0x08) {
      if (shortName === null) shortName = data.toString('utf8', body, stop);
    } else if (type === 0x0a) {
      if (txPower === null && size > 1) txPower = (data[body] << 24) >> 24;
    }
    offset = stop;
  }
  return {
    ok: true,
    channel,
    pduType,
    addressType: header & 0x40 ? 'random' : 'public',
    address,
    data,
    structures,
    flags,
    name: name ?? shortName,
    txPower,
    serviceUuids,
    serviceData,
    manufacturerData,
    battery,
    temperature,
    url,
    urlTxPower,
  };
}

module.exports = { decodeFramePlain };
