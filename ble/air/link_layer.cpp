#include "ble/air/link_layer.h"

#include <algorithm>

namespace zelk::ble::air {

namespace {

// CRC-24 four bytes at a time. Data bits enter least significant first while the register
// shifts towards position 23, so a byte enters as its bit-reversed value would in an MSB-first
// CRC. The register is kept in the top 24 bits of 32, where the usual table-driven CRC-32 steps
// apply unchanged: kCrcTables[0] advances it by one byte, kCrcTables[k] by k + 1 bytes.
// Taps after the shift: positions 1, 3, 4, 6, 9 and 10, and the feedback into position 0.
constexpr std::uint32_t kCrcTaps = 0x00065B;

using CrcTable = std::array<std::uint32_t, 256>;

constexpr std::array<CrcTable, 4> make_crc_tables() {
  std::array<CrcTable, 4> tables{};
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::uint32_t reg = index << 16;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x800000U) != 0 ? (reg << 1) ^ kCrcTaps : reg << 1;
    }
    tables[0][index] = (reg & 0xFFFFFFU) << 8;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::uint32_t index = 0; index < 256; ++index) {
      const std::uint32_t previous = tables[k - 1][index];
      tables[k][index] = (previous << 8) ^ tables[0][previous >> 24];
    }
  }
  return tables;
}

constexpr std::array<CrcTable, 4> kCrcTables = make_crc_tables();

// The whitening register a byte at a time: for each of its 128 states, the eight output bits (the
// first in bit 0, as the air sends them) and the state eight steps later. Bit k of a state is
// position k; position 6 is the output, fed back into position 0 and added into position 4.
struct WhiteningStep {
  std::uint8_t mask;
  std::uint8_t next;
};

constexpr std::array<WhiteningStep, 128> make_whitening_table() {
  std::array<WhiteningStep, 128> table{};
  for (unsigned state = 0; state < 128; ++state) {
    unsigned reg = state;
    unsigned mask = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned out = (reg >> 6) & 1U;
      mask |= out << bit;
      reg = (((reg << 1) & 0x7FU) | out) ^ (out << 4);
    }
    table[state] = {static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(reg)};
  }
  return table;
}

constexpr std::array<WhiteningStep, 128> kWhiteningTable = make_whitening_table();

constexpr unsigned whitening_start(std::uint8_t channel) {
  // Position 0 is one; positions 1 to 6 take the channel index, its most significant bit first.
  unsigned state = 1U;
  for (unsigned bit = 0; bit < 6; ++bit) state |= ((channel >> (5 - bit)) & 1U) << (bit + 1);
  return state;
}

constexpr std::array<std::uint8_t, 256> make_reverse_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    table[byte] = reverse_bits(static_cast<std::uint8_t>(byte));
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kReverse = make_reverse_table();

// Every channel's whitening mask for the longest PDU and CRC, so that (de)whitening is a plain
// exclusive or per byte instead of a chain of register steps.
using Keystream = std::array<std::uint8_t, kMaxAirBytes>;

constexpr std::array<Keystream, kLastChannel + 1> make_keystreams() {
  std::array<Keystream, kLastChannel + 1> keystreams{};
  for (unsigned channel = 0; channel <= kLastChannel; ++channel) {
    unsigned state = whitening_start(static_cast<std::uint8_t>(channel));
    for (std::uint8_t& mask : keystreams[channel]) {
      mask = kWhiteningTable[state].mask;
      state = kWhiteningTable[state].next;
    }
  }
  return keystreams;
}

constexpr std::array<Keystream, kLastChannel + 1> kKeystreams = make_keystreams();

}  // namespace

std::array<std::uint8_t, kCrcSize> crc24(std::span<const std::uint8_t> pdu, std::uint32_t init) {
  std::uint32_t reg = (init & 0xFFFFFFU) << 8;
  std::size_t i = 0;
  for (; i + 4 <= pdu.size(); i += 4) {
    const std::uint32_t mixed =
        reg ^ (static_cast<std::uint32_t>(kReverse[pdu[i]]) << 24 |
               static_cast<std::uint32_t>(kReverse[pdu[i + 1]]) << 16 |
               static_cast<std::uint32_t>(kReverse[pdu[i + 2]]) << 8 | kReverse[pdu[i + 3]]);
    reg = kCrcTables[3][mixed >> 24] ^ kCrcTables[2][(mixed >> 16) & 0xFFU] ^
          kCrcTables[1][(mixed >> 8) & 0xFFU] ^ kCrcTables[0][mixed & 0xFFU];
  }
  for (; i < pdu.size(); ++i) {
    reg = (reg << 8) ^ kCrcTables[0][(reg >> 24) ^ kReverse[pdu[i]]];
  }
  reg >>= 8;
  // Position 23 is sent first: it is bit 0 of the first air-order byte.
  return {reverse_bits(static_cast<std::uint8_t>(reg >> 16)),
          reverse_bits(static_cast<std::uint8_t>(reg >> 8)),
          reverse_bits(static_cast<std::uint8_t>(reg))};
}

void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel) {
  unsigned state = whitening_start(channel);
  for (std::uint8_t& byte : bytes) {
    const WhiteningStep step = kWhiteningTable[state];
    byte = static_cast<std::uint8_t>(byte ^ step.mask);
    state = step.next;
  }
}

void air_to_radio(std::span<std::uint8_t> bytes, std::uint8_t channel) {
  const Keystream& keystream = kKeystreams[channel];
  const std::size_t count = std::min(bytes.size(), keystream.size());
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = kReverse[static_cast<std::uint8_t>(bytes[i] ^ keystream[i])];
  }
}

void radio_to_air(std::span<const std::uint8_t> received, std::uint8_t channel,
                  std::span<std::uint8_t> air) {
  const Keystream& keystream = kKeystreams[channel];
  const std::size_t count = std::min({received.size(), air.size(), keystream.size()});
  for (std::size_t i = 0; i < count; ++i) {
    air[i] = static_cast<std::uint8_t>(kReverse[received[i]] ^ keystream[i]);
  }
}

}  // namespace zelk::ble::air
