// Advertising channel PDUs as an MSB-first packet radio sends and receives them, and the AD
// structures they carry.
//
// A frame is the radio's payload after its 4-byte address: PDU header (PDU type, TxAdd, Length),
// AdvA least significant byte first, AdvData, CRC-24, then padding up to the radio's payload
// length; whitened for its channel and in radio order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ble/air/link_layer.h"
#include "ble/services/url_service.h"

namespace zelk::ble::air {

enum class PduType : std::uint8_t {
  adv_ind = 0,
  adv_direct_ind = 1,
  adv_nonconn_ind = 2,
  scan_req = 3,
  scan_rsp = 4,
  connect_ind = 5,
  adv_scan_ind = 6,
  adv_ext_ind = 7,
};

inline constexpr std::size_t kHeaderSize = 2;
inline constexpr std::size_t kAddressSize = 6;
// Header, AdvA and CRC: what a frame spends besides its AdvData.
inline constexpr std::size_t kFrameOverhead = kHeaderSize + kAddressSize + kCrcSize;
inline constexpr std::size_t kMaxAdvData = 31;
inline constexpr std::uint8_t kTxAddBit = 0x40;
inline constexpr std::uint8_t kPduTypeMask = 0x0F;

// The PDU types whose payload is AdvA then AD structures.
constexpr bool carries_adv_data(std::uint8_t pdu_type) {
  return pdu_type == 0 || pdu_type == 2 || pdu_type == 4 || pdu_type == 6;
}

// The room for AdvData in a radio payload of `payload_length` bytes; a payload shorter than
// kFrameOverhead holds no frame at all.
constexpr std::size_t adv_data_room(std::size_t payload_length) {
  if (payload_length <= kFrameOverhead) return 0;
  const std::size_t room = payload_length - kFrameOverhead;
  return room < kMaxAdvData ? room : kMaxAdvData;
}

using DeviceAddress = std::array<std::uint8_t, kAddressSize>;  // least significant byte first

struct AdvertisingPdu {
  PduType type = PduType::adv_nonconn_ind;
  bool random_address = true;
  DeviceAddress address{};
  std::span<const std::uint8_t> data;
};

// The PDU followed by its CRC, in air order and not whitened: what a capture records.
// `out` must hold kFrameOverhead + data bytes; gives the bytes written.
std::size_t write_air_pdu(const AdvertisingPdu& pdu, std::span<std::uint8_t> out);

enum class EncodeError : std::uint8_t { none, channel, too_long };

// Writes the whole radio payload into `frame` (its size is the radio's payload length): PDU and
// CRC whitened for `channel` in radio order, zeros after them. Writes nothing on failure.
EncodeError encode_frame(const AdvertisingPdu& pdu, std::uint8_t channel,
                         std::span<std::uint8_t> frame);

// Why a received frame was not decoded; `none` for a good one.
enum class FrameError : std::uint8_t { none, length, crc, pdu_type, structures };

struct DecodedFrame {
  FrameError error = FrameError::length;
  std::uint8_t header = 0;
  DeviceAddress address{};
  std::span<const std::uint8_t> pdu;  // header, payload and CRC in air order
  std::span<const std::uint8_t> data;

  std::uint8_t pdu_type() const { return header & kPduTypeMask; }
  bool random_address() const { return (header & kTxAddBit) != 0; }
};

// Dewhitens and checks the bytes a radio received after its address on `channel` (0 to 39).
// `work` receives the PDU and CRC in air order and must be at least as large as `received`; the
// spans of the result point into it. The checks run in the order of FrameError: the Length (it
// must fit what was received, leave room for AdvA and claim at most 37), then the CRC, the PDU
// type and the AD structures. The PDU is kept whenever it fits what was received.
DecodedFrame decode_frame(std::span<const std::uint8_t> received, std::uint8_t channel,
                          std::span<std::uint8_t> work);

// One AD structure: [length, type, data...], the length counting type and data.
struct AdStructure {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;  // of its length byte, within the AdvData
};

// Walks AdvData structure by structure. A zero length byte ends the list; a structure that runs
// past the data ends it too, and leaves `malformed()` set.
class AdStructureReader {
 public:
  explicit AdStructureReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<AdStructure> next();
  bool malformed() const { return malformed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
  bool malformed_ = false;
};

// Whether every structure lies within the data.
bool well_formed(std::span<const std::uint8_t> data);

namespace ad_type {
inline constexpr std::uint8_t flags = 0x01;
inline constexpr std::uint8_t incomplete_uuid16 = 0x02;
inline constexpr std::uint8_t complete_uuid16 = 0x03;
inline constexpr std::uint8_t incomplete_uuid32 = 0x04;
inline constexpr std::uint8_t complete_uuid32 = 0x05;
inline constexpr std::uint8_t incomplete_uuid128 = 0x06;
inline constexpr std::uint8_t complete_uuid128 = 0x07;
inline constexpr std::uint8_t short_name = 0x08;
inline constexpr std::uint8_t complete_name = 0x09;
inline constexpr std::uint8_t tx_power = 0x0A;
inline constexpr std::uint8_t service_data16 = 0x16;
inline constexpr std::uint8_t service_data32 = 0x20;
inline constexpr std::uint8_t service_data128 = 0x21;
inline constexpr std::uint8_t manufacturer = 0xFF;
}  // namespace ad_type

// The size of the UUIDs of a UUID list or service data structure type, 0 for other types.
constexpr std::size_t uuid_list_width(std::uint8_t type) {
  switch (type) {
    case ad_type::incomplete_uuid16:
    case ad_type::complete_uuid16:
      return 2;
    case ad_type::incomplete_uuid32:
    case ad_type::complete_uuid32:
      return 4;
    case ad_type::incomplete_uuid128:
    case ad_type::complete_uuid128:
      return 16;
    default:
      return 0;
  }
}

constexpr std::size_t service_data_uuid_width(std::uint8_t type) {
  switch (type) {
    case ad_type::service_data16:
      return 2;
    case ad_type::service_data32:
      return 4;
    case ad_type::service_data128:
      return 16;
    default:
      return 0;
  }
}

// The general IEEE 11073 32-bit FLOAT, least significant byte first: a signed 24-bit mantissa and
// a signed 8-bit exponent of ten. NaN, NRes and the reserved value read as NaN, +INFINITY and
// -INFINITY as the infinities.
double ieee11073_float(std::span<const std::uint8_t, 4> bytes);

// A URL decoded from an Eddystone-URL frame, as UTF-8, held inline. AdvData holds at most 24 URL
// bytes after a scheme, each standing for at most six characters (".info/") or one code point of
// two UTF-8 bytes.
class EddystoneUrlText {
 public:
  static constexpr std::size_t kCapacity = 12 + 24 * 6;

  std::string_view view() const { return {chars_.data(), size_}; }
  void append(std::string_view more);

 private:
  std::array<char, kCapacity> chars_{};
  std::size_t size_ = 0;
};

// What an Eddystone-URL frame (service data of 0xFEAA with frame type 0x10) says. URL bytes are
// read as UrlService writes them: scheme codes 0 to 3, expansion codes 0 to 13, every other byte
// the code point of its value, and a first byte that is no scheme code the first URL character.
struct EddystoneUrl {
  std::int8_t tx_power = 0;
  EddystoneUrlText url;
};

// The Eddystone-URL frame in the service data after its UUID, or nothing for another frame type
// or one too short to hold the transmit power and scheme.
std::optional<EddystoneUrl> eddystone_url(std::span<const std::uint8_t> service_data);

// The fields a scanner shows, read from well-formed AdvData. The first structure of each kind
// counts; a complete name wins over a shortened one; the URL is decoded only when asked for.
struct AdvertisementFields {
  std::optional<std::uint8_t> flags;
  std::optional<std::span<const std::uint8_t>> name;  // UTF-8 as sent
  std::optional<std::int8_t> tx_power;
  std::optional<std::uint8_t> battery;
  std::optional<double> temperature;
  // The service data after 0xFEAA of the first Eddystone-URL frame; eddystone_url() reads it.
  std::optional<std::span<const std::uint8_t>> url_frame;
};

AdvertisementFields read_fields(std::span<const std::uint8_t> data);

}  // namespace zelk::ble::air
