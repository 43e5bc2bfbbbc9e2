// The bit-level rules of the BLE link layer on the advertising channels, for a packet radio that
// sends each byte most significant bit first.
//
// On the air every byte goes least significant bit first, and the CRC and the whitening are
// defined over that bit stream. Inside this code a byte in "air order" is one whose bit 0 is sent
// first; a byte in "radio order" is the same byte with its bits reversed, so that an MSB-first
// radio sends the same bits in the same sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelk::ble::air {

// The access address of every advertising channel packet, and the CRC preset that goes with it.
inline constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;
inline constexpr std::uint32_t kAdvertisingCrcInit = 0x555555;

inline constexpr std::uint8_t kFirstChannel = 0;
inline constexpr std::uint8_t kLastChannel = 39;
inline constexpr std::array<std::uint8_t, 3> kAdvertisingChannels = {37, 38, 39};

inline constexpr std::size_t kCrcSize = 3;

constexpr std::uint8_t reverse_bits(std::uint8_t byte) {
  byte = static_cast<std::uint8_t>((byte & 0xF0U) >> 4 | (byte & 0x0FU) << 4);
  byte = static_cast<std::uint8_t>((byte & 0xCCU) >> 2 | (byte & 0x33U) << 2);
  byte = static_cast<std::uint8_t>((byte & 0xAAU) >> 1 | (byte & 0x55U) << 1);
  return byte;
}

// Air order to radio order and back: the same operation.
constexpr void reverse_bits(std::span<std::uint8_t> bytes) {
  for (std::uint8_t& byte : bytes) byte = reverse_bits(byte);
}

// The access address as the radio's address register holds it: lowest register byte first, and
// such a radio sends its highest byte first, each byte MSB first.
constexpr std::array<std::uint8_t, 4> radio_address(std::uint32_t access_address) {
  // On the air the address goes least significant byte first, each byte LSB first.
  return {reverse_bits(static_cast<std::uint8_t>(access_address >> 24)),
          reverse_bits(static_cast<std::uint8_t>(access_address >> 16)),
          reverse_bits(static_cast<std::uint8_t>(access_address >> 8)),
          reverse_bits(static_cast<std::uint8_t>(access_address))};
}

constexpr bool valid_channel(std::uint8_t channel) {
  return channel <= kLastChannel;
}

// The centre frequency of a channel index in MHz: data channels 0 to 36 fill the gaps between the
// three advertising channels at 2402, 2426 and 2480 MHz.
constexpr std::optional<unsigned> channel_frequency(std::uint8_t channel) {
  if (channel <= 10) return 2404 + 2U * channel;
  if (channel <= 36) return 2428 + 2U * (channel - 11U);
  if (channel == 37) return 2402;
  if (channel == 38) return 2426;
  if (channel == 39) return 2480;
  return std::nullopt;
}

// The radio's channel, counted in MHz above 2400 (2, 26 and 80 for the advertising channels).
constexpr std::optional<std::uint8_t> radio_channel(std::uint8_t channel) {
  const std::optional<unsigned> frequency = channel_frequency(channel);
  if (!frequency) return std::nullopt;
  return static_cast<std::uint8_t>(*frequency - 2400);
}

// The BLE RF channel number 0 to 39, counted in steps of 2 MHz from 2402 MHz, which captures
// record.
constexpr std::optional<std::uint8_t> rf_channel_number(std::uint8_t channel) {
  const std::optional<unsigned> frequency = channel_frequency(channel);
  if (!frequency) return std::nullopt;
  return static_cast<std::uint8_t>((*frequency - 2402) / 2);
}

// CRC-24 over air-order bytes: polynomial x^24+x^10+x^9+x^6+x^4+x^3+x+1, register bit k being
// position k. Gives the three CRC bytes in air order, in the order they are sent (position 23
// first).
std::array<std::uint8_t, kCrcSize> crc24(std::span<const std::uint8_t> pdu,
                                         std::uint32_t init = kAdvertisingCrcInit);

// Whitens or dewhitens air-order bytes in place for a channel index (x^7+x^4+1, position 0 set to
// one, positions 1 to 6 the channel index from its most significant bit).
void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel);

// The most bytes a PDU and its CRC take: header, a Length of 255, CRC.
inline constexpr std::size_t kMaxAirBytes = 2 + 255 + kCrcSize;

// Whitens air-order bytes for `channel` and reverses their bits into radio order, in place: what
// a radio sends. At most kMaxAirBytes.
void air_to_radio(std::span<std::uint8_t> bytes, std::uint8_t channel);

// Reverses received radio-order bytes into air order and dewhitens them for `channel`, into `air`
// (as large as `received`). At most kMaxAirBytes.
void radio_to_air(std::span<const std::uint8_t> received, std::uint8_t channel,
                  std::span<std::uint8_t> air);

}  // namespace zelk::ble::air
