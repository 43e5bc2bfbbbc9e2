// Encodes any PDU for any channel and radio payload length, then decodes it: what was encoded
// comes back, or the decoder names the one reason the data cannot (structures that run past the
// data).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ble/air/advertising.h"
#include "fuzz_input.h"

namespace {

namespace air = zelk::ble::air;
using zelk::fuzz::require;

// Four entries, so the two low bits of the control byte index the table without a range check; a
// control byte of 6 gives entry 2 with a random address.
constexpr std::array<air::PduType, 4> kTypes = {air::PduType::adv_ind,
                                                air::PduType::adv_nonconn_ind,
                                                air::PduType::scan_rsp, air::PduType::adv_scan_ind};

}  // namespace

// Fields are taken in a fixed order: channel, control, payload length, address, then up to 64 data
// bytes. Reordering the reads changes what every saved input means.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::fuzz::Input input(data, size);
  const auto channel = static_cast<std::uint8_t>(input.byte() % 40);
  const std::uint8_t control = input.byte();
  // Any length from 0 to 255, so frames too short for even the overhead are tried as well.
  const std::size_t payload_length = input.byte();
  air::AdvertisingPdu pdu;
  pdu.type = kTypes[control & 3U];
  pdu.random_address = (control & 4U) != 0;
  const std::span<const std::uint8_t> address = input.bytes(air::kAddressSize);
  std::copy(address.begin(), address.end(), pdu.address.begin());
  const std::span<const std::uint8_t> rest = input.bytes(64);
  const std::vector<std::uint8_t> adv_data(rest.begin(), rest.end());
  pdu.data = adv_data;

  std::vector<std::uint8_t> frame(payload_length);
  const air::EncodeError encoded = air::encode_frame(pdu, channel, frame);
  // The overhead test comes first, so adv_data_room is asked only about lengths that can hold an
  // empty frame.
  if (payload_length < air::kFrameOverhead ||
      adv_data.size() > air::adv_data_room(payload_length)) {
    require(encoded == air::EncodeError::too_long, "data beyond the room is refused");
    return 0;
  }
  require(encoded == air::EncodeError::none, "data within the room encodes");

  // Separate from frame, whose bytes the padding check at the end still reads.
  std::vector<std::uint8_t> work(frame.size());
  const air::DecodedFrame decoded = air::decode_frame(frame, channel, work);
  // The encoder accepts data whatever its structure, so malformed structures show up only here, on
  // decoding.
  if (!air::well_formed(adv_data)) {
    require(decoded.error == air::FrameError::structures, "broken structures are named");
    return 0;
  }
  require(decoded.error == air::FrameError::none, "a well-formed frame decodes");
  require(decoded.pdu_type() == static_cast<std::uint8_t>(pdu.type), "the PDU type comes back");
  require(decoded.random_address() == pdu.random_address, "the address type comes back");
  require(decoded.address == pdu.address, "the address comes back");
  require(std::ranges::equal(decoded.data, adv_data), "the data comes back");
  // The result is dropped: the call only has to get through every well-formed input without
  // crashing.
  static_cast<void>(air::read_fields(decoded.data));
  // The padding after the CRC is zero.
  require(std::all_of(
              frame.begin() + static_cast<std::ptrdiff_t>(air::kFrameOverhead + adv_data.size()),
              frame.end(), [](std::uint8_t byte) { return byte == 0; }),
          "the rest of the payload is zero");
  return 0;
}
