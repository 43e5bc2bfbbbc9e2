// Encodes arbitrary doubles as temperatures and checks the stored mantissa against a rounding
// done here with integer arithmetic on the bit patterns, independent of the hardware's float
// conversions; then checks that decoding divides by 100 with one single-precision rounding.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ble/services/temperature_service.h"
#include "fuzz_input.h"

namespace {

using zelk::ble::TemperatureService;
using zelk::fuzz::require;

// The float nearest to `value` (ties to even), as its bit pattern. Magnitudes that round past the
// largest float become infinities; NaN stays NaN.
std::uint32_t round_to_single_bits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << 31;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return sign | (fraction == 0 ? 0x7F800000U : 0x7FC00000U);
  if (biased == 0 && fraction == 0) return sign;

  // value = significand * 2^(exponent - 52), with the significand's leading bit at 52 for
  // normal doubles.
  const std::uint64_t significand = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
  const int exponent = (biased == 0 ? 1 : biased) - 1023;
  const int leading = 63 - std::countl_zero(significand);  // position of the top bit
  const int magnitude = exponent - 52 + leading;           // value is in [2^magnitude, 2^(m+1))

  // Float keeps 24 bits from its top bit for normal values, fewer below 2^-126, down to 2^-149.
  const int lowest_kept = std::max(magnitude - 23, -149);
  const int drop = lowest_kept - (exponent - 52);  // low bits of `significand` to round away
  std::uint64_t kept = 0;
  if (drop <= 0) {
    kept = significand << -drop;
  } else if (drop >= 64) {
    kept = 0;  // far below half the smallest float: rounds to zero
  } else {
    kept = significand >> drop;
    const std::uint64_t rest = significand & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  }
  // value rounds to kept * 2^lowest_kept; put that into float fields.
  if (kept == 0) return sign;
  const int top = 63 - std::countl_zero(kept);
  const int float_exponent = lowest_kept + top;  // exponent of the leading bit
  if (float_exponent > 127) return sign | 0x7F800000U;
  if (float_exponent < -126) {
    // Subnormal: kept counts units of 2^-149.
    return sign | static_cast<std::uint32_t>(kept);
  }
  // A carry out of the rounding leaves kept at exactly 2^24, so the right shift loses nothing.
  const std::uint64_t aligned = top >= 23 ? kept >> (top - 23) : kept << (23 - top);
  const std::uint64_t mantissa = aligned & 0x7FFFFF;
  return sign | (static_cast<std::uint32_t>(float_exponent + 127) << 23) |
         static_cast<std::uint32_t>(mantissa);
}

double single_as_double(std::uint32_t bits) {
  return static_cast<double>(std::bit_cast<float>(bits));
}

// trunc toward zero with saturation to 0..2^32-1, for a value already rounded to a float.
std::uint32_t saturate(double value) {
  if (std::isnan(value) || value < 1.0) return 0;
  if (value >= 4294967296.0) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double celsius = 0;
  std::memcpy(&celsius, data, sizeof celsius);

  TemperatureService service;
  service.set_temperature(celsius);
  const auto stored = service.structure();

  // A float has 24 significant bits and 100 has 7, so the double product is exact and one
  // rounding to single precision gives the single-precision product.
  const double single = single_as_double(round_to_single_bits(celsius));
  const double product = single_as_double(round_to_single_bits(single * 100.0));
  const std::uint32_t expected = saturate(product) & 0xFFFFFF;
  const std::uint32_t mantissa = stored[4] | (stored[5] << 8) | (stored[6] << 16);
  require(mantissa == expected, "the mantissa is trunc(float(t) * 100) in single precision");
  const std::uint8_t head[] = {0x07, 0x16, 0x09, 0x18};
  require(std::memcmp(stored.data(), head, sizeof head) == 0 && stored[7] == 0xFE,
          "only the mantissa bytes change");

  // m / 100 is never within a double's half ulp of a float midpoint unless it is one exactly,
  // so dividing in double and rounding once more is the single-precision quotient.
  const double quotient = single_as_double(round_to_single_bits(mantissa / 100.0));
  require(static_cast<double>(service.temperature()) == quotient,
          "decoding is the mantissa over 100 in single precision");
  return 0;
}
