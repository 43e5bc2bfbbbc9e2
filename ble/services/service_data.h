// The Service Data advertising structure for a 16-bit service UUID:
//   [length, 0x16, UUID low byte, UUID high byte, service data...]
// where the length counts the bytes after itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::ble {

inline constexpr std::uint8_t kServiceDataAdType = 0x16;

// The bytes of the frame's head for a service UUID and a service-data length.
struct ServiceDataHead {
  std::uint8_t length;
  std::uint8_t ad_type;
  std::uint8_t uuid_low;
  std::uint8_t uuid_high;
};

constexpr ServiceDataHead service_data_head(std::uint16_t uuid, std::size_t data_length) {
  return {static_cast<std::uint8_t>(3 + data_length), kServiceDataAdType,
          static_cast<std::uint8_t>(uuid & 0xFF), static_cast<std::uint8_t>(uuid >> 8)};
}

inline constexpr std::uint16_t kBatteryServiceUuid = 0x180F;
inline constexpr std::uint16_t kHealthThermometerUuid = 0x1809;
inline constexpr std::uint16_t kEddystoneUuid = 0xFEAA;

}  // namespace zelk::ble
