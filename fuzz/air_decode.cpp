// Decodes any bytes received on any channel, as the scratch decoder behind decodeFrame does.
// The first input byte picks the channel; the rest is what the radio received, copied into a heap
// block of exactly its size so that AddressSanitizer catches any read past it. A frame that
// decodes must encode back into the very bytes that were received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bindings/node/src/air/air_scratch.h"
#include "ble/air/advertising.h"
#include "fuzz_input.h"
#include "utf8.h"

namespace {

namespace air = zelk::ble::air;
namespace scratch = zelk::air_scratch;
using zelk::fuzz::require;

std::int32_t field(const std::vector<std::uint8_t>& bytes, scratch::Field index) {
  std::int32_t value = 0;
  std::memcpy(&value, bytes.data() + scratch::kFields + index * sizeof value, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto channel = static_cast<std::uint8_t>(data[0] % 40);
  const std::size_t received_size = std::min(size - 1, scratch::kInputSize);
  const auto received = std::make_unique<std::uint8_t[]>(received_size);
  std::copy_n(data + 1, received_size, received.get());
  const std::span<const std::uint8_t> input(received.get(), received_size);

  std::vector<std::uint8_t> work(received_size);
  const air::DecodedFrame frame = air::decode_frame(input, channel, work);

  // The scratch decoder reaches the same verdict.
  std::vector<std::uint8_t> bytes(scratch::kSize);
  std::copy(input.begin(), input.end(), bytes.begin() + scratch::kInput);
  const auto put = [&](scratch::Field index, std::int32_t value) {
    std::memcpy(bytes.data() + scratch::kFields + index * sizeof value, &value, sizeof value);
  };
  put(scratch::kReceived, static_cast<std::int32_t>(received_size));
  put(scratch::kChannel, channel);
  const std::int32_t status = scratch::decode(bytes);
  require(status == static_cast<std::int32_t>(frame.error), "the scratch decoder agrees");
  require(field(bytes, scratch::kStatus) == status, "the status field holds the verdict");
  if (frame.error != air::FrameError::none) return 0;

  require(air::carries_adv_data(frame.pdu_type()), "a decoded PDU carries AdvA and AdvData");
  require(frame.data.size() <= air::kMaxAdvData, "AdvData is at most 31 bytes");
  require(air::well_formed(frame.data), "a decoded frame's structures lie within its data");
  const std::int32_t count = field(bytes, scratch::kStructureCount);
  require(count >= 0 && count <= 16, "at most 16 structures");
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t offset =
        field(bytes, static_cast<scratch::Field>(scratch::kStructureOffsets + i));
    require(offset >= 0 && static_cast<std::size_t>(offset) < frame.data.size(),
            "structure offsets lie within the data");
  }
  const std::int32_t url_length = field(bytes, scratch::kUrlLength);
  if (url_length != scratch::kAbsent) {
    require(url_length >= 0 && static_cast<std::size_t>(url_length) <= scratch::kUrlSize,
            "the URL fits its place");
    const std::string url(reinterpret_cast<const char*>(bytes.data() + scratch::kUrl),
                          static_cast<std::size_t>(url_length));
    require(zelk::fuzz::valid_utf8(url), "the URL is well-formed UTF-8");
  }

  // Encoding what was decoded gives back the received bytes of the PDU and CRC.
  const air::AdvertisingPdu pdu{static_cast<air::PduType>(frame.pdu_type()), frame.random_address(),
                                frame.address, frame.data};
  std::vector<std::uint8_t> again(air::kFrameOverhead + frame.data.size());
  require(air::encode_frame(pdu, channel, again) == air::EncodeError::none, "it encodes again");
  // Header bits other than type and TxAdd (RxAdd, ChSel, reserved) are not kept.
  require(std::equal(again.begin() + 1, again.end(), input.begin() + 1),
          "the encoding is what was received");
  return 0;
}
