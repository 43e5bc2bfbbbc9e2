// Health Thermometer service data: 07 16 09 18, then the temperature as an IEEE 11073 FLOAT with
// the exponent fixed at -2 (a 24-bit mantissa of hundredths, then the exponent byte FE).
//
// The mantissa is read and written unsigned, and the FLOAT's reserved values (NaN, NRes, the
// infinities) have no meaning here: every bit pattern is an ordinary number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service_data.h"

namespace zelk::ble {

// Truncates toward zero and saturates: NaN and everything below 1 give 0, everything from 2^32
// on gives 0xFFFFFFFF. A plain cast of such values is undefined behaviour.
constexpr std::uint32_t saturating_to_u32(float value) {
  if (!(value >= 1.0F)) return 0;  // NaN fails every comparison
  if (value >= 4294967296.0F) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(value);
}

// Rounds to single precision; a magnitude beyond the float range becomes an infinity of the
// same sign instead of the undefined behaviour of a plain cast.
float to_single(double value);

class TemperatureService {
 public:
  static constexpr std::size_t kSize = 8;
  using Bytes = std::array<std::uint8_t, kSize>;

  // Temperature 0.
  constexpr TemperatureService() = default;

  // A record exactly as given, head and exponent bytes included.
  static constexpr TemperatureService from_bytes(const Bytes& bytes) {
    TemperatureService service;
    service.bytes_ = bytes;
    return service;
  }

  // The mantissa over 100 in single precision; the exponent byte is not read.
  float temperature() const;

  // Stores the low 24 bits of trunc(float(celsius) * 100) in single precision, so 36.6 is 3659.
  // Negative inputs store 0. Only the mantissa bytes change.
  void set_temperature(double celsius);

  constexpr std::span<const std::uint8_t> structure() const { return bytes_; }

 private:
  static constexpr std::size_t kMantissa = 4;
  static constexpr std::uint8_t kExponentMinus2 = 0xFE;
  static constexpr ServiceDataHead kHead = service_data_head(kHealthThermometerUuid, 4);

  Bytes bytes_{kHead.length,   kHead.ad_type, kHead.uuid_low, kHead.uuid_high, 0, 0, 0,
               kExponentMinus2};
};

}  // namespace zelk::ble
