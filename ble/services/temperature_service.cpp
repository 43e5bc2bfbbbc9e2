/*
 * Converts between degrees and the record's little-endian 24-bit count of hundredths, narrowing
 * doubles so that out-of-range input stays defined.
 */
#include "temperature_service.h"

#include <limits>

namespace zelk::ble {

static_assert(std::numeric_limits<float>::is_iec559, "the encoding is IEEE 754 single precision");

float to_single(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}

float TemperatureService::temperature() const {
  const std::uint32_t mantissa =
      bytes_[kMantissa] | (bytes_[kMantissa + 1] << 8) | (bytes_[kMantissa + 2] << 16);
  // Exact: every 24-bit integer is a float.
  return static_cast<float>(mantissa) / 100.0F;
}

void TemperatureService::set_temperature(double celsius) {
  // The product can itself overflow to infinity, which the next step saturates to all ones.
  const float hundredths = to_single(celsius) * 100.0F;
  const std::uint32_t mantissa = saturating_to_u32(hundredths);
  bytes_[kMantissa] = static_cast<std::uint8_t>(mantissa & 0xFF);
  bytes_[kMantissa + 1] = static_cast<std::uint8_t>((mantissa >> 8) & 0xFF);
  // Bits above 23 are dropped, so large values wrap: 200000 degrees gives 20000000, stored as
  // 3222784 and read back as about 32227.84.
  bytes_[kMantissa + 2] = static_cast<std::uint8_t>((mantissa >> 16) & 0xFF);
}

}  // namespace zelk::ble
