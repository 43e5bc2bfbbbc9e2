// The scratch Buffer through which lib/air.js decodes frames: JavaScript copies the received bytes
// in, one native call dewhitens, checks and reads them, and JavaScript builds the result object
// from what the call left here. Building that object in JavaScript costs a fraction of building it
// through Node-API. Knows nothing of Node; the module hands the layout tables below to JavaScript,
// which takes every offset and index from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk::air_scratch {

// Byte offsets. The input holds a whole PDU of the longest Length (2 + 255 + 3 bytes).
inline constexpr std::size_t kInput = 0;
inline constexpr std::size_t kInputSize = 264;
inline constexpr std::size_t kPdu = 272;  // the dewhitened PDU and CRC, AdvData at kPdu + 8
inline constexpr std::size_t kUrl = 536;  // the Eddystone URL as UTF-8
inline constexpr std::size_t kUrlSize = 160;
inline constexpr std::size_t kFields = 696;       // 32-bit integers, by the indices below
inline constexpr std::size_t kTemperature = 824;  // a double
inline constexpr std::size_t kSize = 832;

// Indices of the 32-bit fields. Absent values are kAbsent.
enum Field : std::size_t {
  kReceived,  // in: the number of input bytes
  kChannel,   // in: the channel index they were received on
  kStatus,    // the FrameError number: 0 decoded, else the reason
  kHeader,    // the PDU header's first byte
  kDataLength,
  kNameOffset,  // within the AdvData
  kNameLength,
  kFlags,
  kTxPower,
  kBattery,
  kUrlLength,
  kUrlTxPower,
  kHasTemperature,
  kStructureCount,
  kStructureOffsets,  // of each structure's length byte within the AdvData
  kFieldCount = kStructureOffsets + 16,
};

inline constexpr std::int32_t kAbsent = -1000;

// The layout by name, as JavaScript reads it.
struct LayoutEntry {
  std::string_view name;
  std::int32_t value;
};

inline constexpr std::array kOffsets{
    LayoutEntry{"input", kInput},
    LayoutEntry{"inputSize", kInputSize},
    LayoutEntry{"pdu", kPdu},
    LayoutEntry{"url", kUrl},
    LayoutEntry{"urlSize", kUrlSize},
    LayoutEntry{"fields", kFields},
    LayoutEntry{"temperature", kTemperature},
    LayoutEntry{"size", kSize},
};

// In the order of Field, so that each entry's value is its position.
inline constexpr std::array kFieldIndices{
    LayoutEntry{"received", kReceived},
    LayoutEntry{"channel", kChannel},
    LayoutEntry{"status", kStatus},
    LayoutEntry{"header", kHeader},
    LayoutEntry{"dataLength", kDataLength},
    LayoutEntry{"nameOffset", kNameOffset},
    LayoutEntry{"nameLength", kNameLength},
    LayoutEntry{"flags", kFlags},
    LayoutEntry{"txPower", kTxPower},
    LayoutEntry{"battery", kBattery},
    LayoutEntry{"urlLength", kUrlLength},
    LayoutEntry{"urlTxPower", kUrlTxPower},
    LayoutEntry{"hasTemperature", kHasTemperature},
    LayoutEntry{"structureCount", kStructureCount},
    LayoutEntry{"structureOffsets", kStructureOffsets},
};

inline constexpr std::array kConstants{
    LayoutEntry{"fieldCount", kFieldCount},
    LayoutEntry{"absent", kAbsent},
};

constexpr bool indices_in_field_order() {
  for (std::size_t i = 0; i < kFieldIndices.size(); ++i) {
    if (kFieldIndices[i].value != static_cast<std::int32_t>(i)) return false;
  }
  return kFieldIndices.size() == kStructureOffsets + 1;
}
static_assert(indices_in_field_order(), "kFieldIndices names every Field, in order");

// Decodes the input bytes as the received and channel fields describe them and fills the
// scratch. Gives the status, or -1 (also left in the status field) when the scratch is too small,
// the received count is outside 0 to kInputSize or the channel outside 0 to 39.
std::int32_t decode(std::span<std::uint8_t> scratch);

}  // namespace zelk::air_scratch
