/*
 * Turns advertising PDUs into whitened radio payloads and back, and reads the AD structures inside
 * them. On the way out, encode_frame checks sizes, has write_air_pdu lay out header, address, data
 * and CRC in air order, then converts the result in place for the radio. On the way in,
 * decode_frame undoes this into the caller's work buffer and reports the first check that fails.
 * AdStructureReader is the single walker behind both the well-formedness check and read_fields.
 * Decoded names, data and URL frames are views into the caller's bytes, so that buffer must
 * outlive them.
 */
#include "ble/air/advertising.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk::ble::air {

// Checks no sizes itself; encode_frame does so before calling. With 31 data bytes, Length is 6 +
// 31 = 37, the PDU takes 39 bytes and the return value is 42 with the CRC.
std::size_t write_air_pdu(const AdvertisingPdu& pdu, std::span<std::uint8_t> out) {
  const std::size_t length = kAddressSize + pdu.data.size();
  out[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(pdu.type) |
                                     (pdu.random_address ? kTxAddBit : 0U));
  out[1] = static_cast<std::uint8_t>(length);
  std::ranges::copy(pdu.address, out.begin() + kHeaderSize);
  std::ranges::copy(pdu.data, out.begin() + kHeaderSize + kAddressSize);
  const std::size_t pdu_size = kHeaderSize + length;
  const std::array<std::uint8_t, kCrcSize> crc = crc24(out.first(pdu_size));
  std::ranges::copy(crc, out.begin() + static_cast<std::ptrdiff_t>(pdu_size));
  return pdu_size + kCrcSize;
}

EncodeError encode_frame(const AdvertisingPdu& pdu, std::uint8_t channel,
                         std::span<std::uint8_t> frame) {
  if (!valid_channel(channel)) return EncodeError::channel;
  // A payload shorter than header, address and CRC has no room at all, not even for no data.
  if (frame.size() < kFrameOverhead || pdu.data.size() > adv_data_room(frame.size())) {
    return EncodeError::too_long;
  }
  const std::size_t written = write_air_pdu(pdu, frame);
  // Only PDU and CRC are converted, and only after the CRC was computed over the plain air-order
  // bytes. The padding is filled in afterwards, so it stays plain zeros.
  air_to_radio(frame.first(written), channel);
  std::ranges::fill(frame.subspan(written), std::uint8_t{0});
  return EncodeError::none;
}

DecodedFrame decode_frame(std::span<const std::uint8_t> received, std::uint8_t channel,
                          std::span<std::uint8_t> work) {
  DecodedFrame frame;
  if (received.size() < kHeaderSize + kCrcSize || !valid_channel(channel) ||
      work.size() < received.size()) {
    return frame;
  }
  // The header first, to learn how much more to dewhiten.
  radio_to_air(received.first(kHeaderSize), channel, work);
  const std::size_t length = work[1];
  const std::size_t total = kHeaderSize + length + kCrcSize;
  // The result still has its default error, length, and an empty pdu.
  if (total > received.size()) return frame;

  const std::span<std::uint8_t> pdu = work.first(total);
  // Converts again from the first received byte, because the call takes no starting position for
  // the whitening.
  radio_to_air(received.first(total), channel, pdu);
  // Set before the remaining checks, so a frame that fails one still shows its header and raw PDU.
  frame.header = pdu[0];
  frame.pdu = pdu;

  // A Length that no advertising PDU can have is a length loss whatever the CRC and type say: the
  // frame was cut or its header damaged, and that is what a receive loop counts it as.
  if (length < kAddressSize || length > kAddressSize + kMaxAdvData) return frame;
  const std::array<std::uint8_t, kCrcSize> crc = crc24(pdu.first(total - kCrcSize));
  if (!std::ranges::equal(crc, pdu.last(kCrcSize))) {
    frame.error = FrameError::crc;
    return frame;
  }
  if (!carries_adv_data(frame.pdu_type())) {
    frame.error = FrameError::pdu_type;
    return frame;
  }
  std::ranges::copy(pdu.subspan(kHeaderSize, kAddressSize), frame.address.begin());
  // The Length check above keeps this subtraction from wrapping below zero.
  frame.data = pdu.subspan(kHeaderSize + kAddressSize, length - kAddressSize);
  // Address and data stay filled in even when the structures are bad.
  frame.error = well_formed(frame.data) ? FrameError::none : FrameError::structures;
  return frame;
}

std::optional<AdStructure> AdStructureReader::next() {
  if (offset_ >= data_.size()) return std::nullopt;
  const std::size_t length = data_[offset_];
  if (length == 0) {
    offset_ = data_.size();
    return std::nullopt;
  }
  // offset_ is below the size here, so the subtraction cannot wrap. With 10 bytes and offset 6,
  // three bytes follow the length byte, so a length of 4 is malformed.
  if (length > data_.size() - offset_ - 1) {
    malformed_ = true;
    // Moving to the end makes every later call return nothing too.
    offset_ = data_.size();
    return std::nullopt;
  }
  // The length counts the type byte, so a length of 1 gives a structure with empty data.
  AdStructure structure{data_[offset_ + 1], data_.subspan(offset_ + 2, length - 1), offset_};
  offset_ += 1 + length;
  return structure;
}

bool well_formed(std::span<const std::uint8_t> data) {
  AdStructureReader reader(data);
  while (reader.next()) {
  }
  return !reader.malformed();
}

double ieee11073_float(std::span<const std::uint8_t, 4> bytes) {
  const std::uint32_t raw = static_cast<std::uint32_t>(bytes[0]) |
                            static_cast<std::uint32_t>(bytes[1]) << 8 |
                            static_cast<std::uint32_t>(bytes[2]) << 16;
  // Special values are recognised by the mantissa alone, whatever the exponent byte holds.
  switch (raw) {
    case 0x7FFFFE:
      return std::numeric_limits<double>::infinity();
    case 0x800002:
      return -std::numeric_limits<double>::infinity();
    case 0x7FFFFF:  // NaN
    case 0x800000:  // NRes
    case 0x800001:  // reserved
      return std::numeric_limits<double>::quiet_NaN();
    default:
      break;
  }
  // Sign-extends 24 bits by hand: 0xFFFFFF becomes 16777215 - 16777216 = -1.
  const auto mantissa = static_cast<std::int32_t>(raw >= 0x800000 ? raw - 0x1000000 : raw);
  const int exponent = bytes[3] >= 0x80 ? bytes[3] - 0x100 : bytes[3];  // a signed byte
  // Dividing by the exact power of ten keeps 2150e-2 at 21.5, which a multiplication by 0.01
  // misses.
  const double scale = std::pow(10.0, std::abs(exponent));
  // Bytes 66 08 00 FE give mantissa 0x866 = 2150 and exponent 254 - 256 = -2, hence 2150 / 100 =
  // 21.5.
  return exponent < 0 ? mantissa / scale : mantissa * scale;
}

void EddystoneUrlText::append(std::string_view more) {
  // Text beyond the capacity is dropped without notice.
  const std::size_t count = std::min(more.size(), kCapacity - size_);
  std::copy_n(more.begin(), count, chars_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += count;
}

namespace {

bool is_eddystone_url(std::span<const std::uint8_t> service_data) {
  constexpr std::uint8_t kFrameTypeUrl = 0x10;
  // Three bytes cover frame type, power and first URL byte, which lets eddystone_url call
  // rest.front() without its own check.
  return service_data.size() >= 3 && service_data[0] == kFrameTypeUrl;
}

}  // namespace

std::optional<EddystoneUrl> eddystone_url(std::span<const std::uint8_t> service_data) {
  if (!is_eddystone_url(service_data)) return std::nullopt;
  EddystoneUrl result;
  result.tx_power = static_cast<std::int8_t>(service_data[1]);
  std::span<const std::uint8_t> rest = service_data.subspan(2);
  // A first byte that is no scheme code is not consumed, so the loop below handles it as URL text.
  if (rest.front() < kUrlSchemes.size()) {
    result.url.append(kUrlSchemes[rest.front()]);
    rest = rest.subspan(1);
  }
  for (const std::uint8_t byte : rest) {
    if (byte < kUrlExpansions.size()) {
      result.url.append(kUrlExpansions[byte]);
    } else if (byte < 0x80) {
      const char c = static_cast<char>(byte);
      result.url.append(std::string_view(&c, 1));
    } else {
      // Two-byte UTF-8 for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      const std::array<char, 2> utf8{static_cast<char>(0xC0 | (byte >> 6)),
                                     static_cast<char>(0x80 | (byte & 0x3F))};
      result.url.append(std::string_view(utf8.data(), utf8.size()));
    }
  }
  return result;
}

AdvertisementFields read_fields(std::span<const std::uint8_t> data) {
  AdvertisementFields fields;
  std::optional<std::span<const std::uint8_t>> short_name;
  AdStructureReader reader(data);
  while (const std::optional<AdStructure> structure = reader.next()) {
    const std::span<const std::uint8_t> body = structure->data;
    switch (structure->type) {
      case ad_type::flags:
        // An empty body does not claim the field, so a later flags structure can still fill it.
        if (!fields.flags && !body.empty()) fields.flags = body[0];
        break;
      case ad_type::complete_name:
        if (!fields.name) fields.name = body;
        break;
      case ad_type::short_name:
        if (!short_name) short_name = body;
        break;
      case ad_type::tx_power:
        if (!fields.tx_power && !body.empty()) fields.tx_power = static_cast<std::int8_t>(body[0]);
        break;
      case ad_type::service_data16: {
        if (body.size() < 2) break;
        // Low byte first: AA FE reads as 0xFEAA.
        const auto uuid = static_cast<std::uint16_t>(body[0] | body[1] << 8);
        const std::span<const std::uint8_t> service = body.subspan(2);
        // Service data too short for its field leaves that field open for a later structure.
        if (uuid == kBatteryServiceUuid && !fields.battery && !service.empty()) {
          fields.battery = service[0];
        } else if (uuid == kHealthThermometerUuid && !fields.temperature && service.size() >= 4) {
          // A NaN reading also counts as the first temperature and blocks later ones.
          fields.temperature = ieee11073_float(service.first<4>());
        } else if (uuid == kEddystoneUuid && !fields.url_frame && is_eddystone_url(service)) {
          fields.url_frame = service;
        }
        break;
      }
      default:
        break;
    }
  }
  // Decided only after the walk, since a complete name may follow the shortened one.
  if (!fields.name) fields.name = short_name;
  return fields;
}

}  // namespace zelk::ble::air
