/*
 * Decodes one received frame inside a single caller-supplied buffer that holds both its inputs and
 * its results. The caller writes the frame bytes, their count and the channel first; decode checks
 * those two numbers, has the frame dewhitened into its own area, then stores the values found as
 * 32-bit integers, URL text and a double. The status is written before the rest and decides
 * whether the rest describes this frame.
 */
#include "air_scratch.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ble/air/advertising.h"

namespace zelk::air_scratch {

namespace {

namespace air = ble::air;

// memcpy lets the integer be stored in a byte buffer without relying on its alignment.
void put(std::span<std::uint8_t> scratch, Field field, std::int32_t value) {
  std::memcpy(scratch.data() + kFields + field * sizeof(std::int32_t), &value, sizeof value);
}

std::int32_t get(std::span<const std::uint8_t> scratch, Field field) {
  std::int32_t value = 0;
  std::memcpy(&value, scratch.data() + kFields + field * sizeof(std::int32_t), sizeof value);
  return value;
}

template <typename T>
std::int32_t or_absent(const std::optional<T>& value) {
  return value ? static_cast<std::int32_t>(*value) : kAbsent;
}

}  // namespace

std::int32_t decode(std::span<std::uint8_t> scratch) {
  // The integers end at 696 + 30 * 4 = 816, below the double at 824.
  static_assert(kFields + kFieldCount * sizeof(std::int32_t) <= kTemperature);
  static_assert(air::EddystoneUrlText::kCapacity <= kUrlSize);
  if (scratch.size() < kSize) return -1;
  const std::int32_t received = get(scratch, kReceived);
  const std::int32_t channel = get(scratch, kChannel);
  // The sign is tested before the cast, as a negative count would become a huge size; 264 passes,
  // 265 does not.
  if (received < 0 || static_cast<std::size_t>(received) > kInputSize || channel < 0 ||
      channel > air::kLastChannel) {
    put(scratch, kStatus, -1);
    return -1;
  }
  const std::span<const std::uint8_t> input = scratch.subspan(kInput, received);
  const air::DecodedFrame frame = air::decode_frame(input, static_cast<std::uint8_t>(channel),
                                                    scratch.subspan(kPdu, kInputSize));
  const auto status = static_cast<std::int32_t>(frame.error);
  put(scratch, kStatus, status);
  // A failed frame leaves the fields below as an earlier call set them.
  if (frame.error != air::FrameError::none) return status;

  put(scratch, kHeader, frame.header);
  put(scratch, kDataLength, static_cast<std::int32_t>(frame.data.size()));
  const air::AdvertisementFields fields = air::read_fields(frame.data);
  if (fields.name) {
    // The name is a view into the AdvData, so the pointer difference is its offset.
    put(scratch, kNameOffset, static_cast<std::int32_t>(fields.name->data() - frame.data.data()));
    put(scratch, kNameLength, static_cast<std::int32_t>(fields.name->size()));
  } else {
    // The length keeps its old value here, so a reader must test the offset first.
    put(scratch, kNameOffset, kAbsent);
  }
  put(scratch, kFlags, or_absent(fields.flags));
  put(scratch, kTxPower, or_absent(fields.tx_power));
  put(scratch, kBattery, or_absent(fields.battery));
  // A URL frame that cannot be decoded is reported like a missing one.
  if (const std::optional<air::EddystoneUrl> eddystone =
          fields.url_frame ? air::eddystone_url(*fields.url_frame) : std::nullopt) {
    const std::string_view url = eddystone->url.view();
    std::ranges::copy(url, scratch.begin() + kUrl);
    put(scratch, kUrlLength, static_cast<std::int32_t>(url.size()));
    put(scratch, kUrlTxPower, eddystone->tx_power);
  } else {
    put(scratch, kUrlLength, kAbsent);
  }
  put(scratch, kHasTemperature, fields.temperature ? 1 : 0);
  if (fields.temperature) {
    std::memcpy(scratch.data() + kTemperature, &*fields.temperature, sizeof(double));
  }

  std::int32_t count = 0;
  air::AdStructureReader reader(frame.data);
  while (const std::optional<air::AdStructure> structure = reader.next()) {
    put(scratch, static_cast<Field>(kStructureOffsets + count),
        static_cast<std::int32_t>(structure->offset));
    ++count;
  }
  put(scratch, kStructureCount, count);
  return status;
}

}  // namespace zelk::air_scratch
