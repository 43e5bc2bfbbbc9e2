'use strict';

// Advertising frames built by hand from the link layer's rules, one bit at a time, for checking
// the module against: nothing here shares code with it.

// CRC-24: positions 0 to 23 preset from 0x555555 (position 0 its least significant bit); each
// data bit, least significant first, is added to position 23's output, which feeds position 0 and
// the taps x, x^3, x^4, x^6, x^9, x^10. Sent from position 23 down.
function crc24(pdu) {
  const position = Array.from({ length: 24 }, (_, k) => (0x555555 >> k) & 1);
  for (const byte of pdu) {
    for (let bit = 0; bit < 8; bit += 1) {
      const feedback = position[23] ^ ((byte >> bit) & 1);
      position.pop();
      position.unshift(feedback);
      for (const tap of [1, 3, 4, 6, 9, 10]) position[tap] ^= feedback;
    }
  }
  const sent = [0, 0, 0];
  for (let i = 0; i < 24; i += 1) sent[i >> 3] |= position[23 - i] << (i & 7);
  return Buffer.from(sent);
}

// Whitening: positions 0 to 6, position 0 set to one and positions 1 to 6 the channel index from
// its most significant bit; position 6's output is added to the data bit and fed back into
// position 0 and position 4.
function whiten(bytes, channel) {
  const position = [1, ...Array.from({ length: 6 }, (_, k) => (channel >> (5 - k)) & 1)];
  return Buffer.from(
    Array.from(bytes, (byte) => {
      for (let bit = 0; bit < 8; bit += 1) {
        const out = position[6];
        byte ^= out << bit;
        position.pop();
        position.unshift(out);
        position[4] ^= out;
      }
      return byte;
    }),
  );
}

const reverseBits = (byte) => parseInt(byte.toString(2).padStart(8, '0').split('').reverse().join(''), 2);

// The air-order PDU: header (type, TxAdd), Length, AdvA least significant byte first, AdvData.
function pdu({ type = 2, random = true, address = 'C6:18:AA:C0:FF:EF', data = Buffer.alloc(0), length }) {
  const advA = Buffer.from(address.replaceAll(':', ''), 'hex').reverse();
  return Buffer.concat([
    Buffer.from([type | (random ? 0x40 : 0), length ?? 6 + data.length]),
    advA,
    Buffer.from(data),
  ]);
}

// What an MSB-first radio receives after its address: PDU and CRC whitened, bits reversed, then
// `fill` up to `size` bytes.
function received(air, channel, { size = 32, crc = crc24(air), fill = 0 } = {}) {
  const sent = Array.from(whiten(Buffer.concat([air, crc]), channel), reverseBits);
  while (sent.length < size) sent.push(fill);
  return Buffer.from(sent.slice(0, Math.max(size, 0)));
}

module.exports = { crc24, whiten, reverseBits, pdu, received };
