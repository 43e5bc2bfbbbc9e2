// Battery Service data: 04 16 0F 18 followed by the battery level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service_data.h"

namespace zelk::ble {

class BatteryService {
 public:
  static constexpr std::size_t kSize = 5;
  using Bytes = std::array<std::uint8_t, kSize>;

  // Level 0.
  constexpr BatteryService() = default;

  // A record exactly as given, head bytes included.
  static constexpr BatteryService from_bytes(const Bytes& bytes) {
    BatteryService service;
    service.bytes_ = bytes;
    return service;
  }

  constexpr std::uint8_t level() const { return bytes_[kLevel]; }

  // Stored as given: the record does not hold the level to a percentage.
  constexpr void set_level(std::uint8_t level) { bytes_[kLevel] = level; }

  constexpr std::span<const std::uint8_t> structure() const { return bytes_; }

 private:
  static constexpr std::size_t kLevel = 4;
  static constexpr ServiceDataHead kHead = service_data_head(kBatteryServiceUuid, 1);

  Bytes bytes_{kHead.length, kHead.ad_type, kHead.uuid_low, kHead.uuid_high, 0};
};

}  // namespace zelk::ble
