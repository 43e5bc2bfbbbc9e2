// The advertising frame core against the rules written out bit by bit: the CRC and whitening
// registers position by position, as the link layer describes them, and frames built by hand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "ble/air/advertising.h"
#include "ble/air/link_layer.h"

namespace zelk::ble::air {
namespace {

using Bytes = std::vector<std::uint8_t>;

// CRC-24 one bit at a time: position 23's output added to the data bit feeds position 0 and the
// taps of x, x^3, x^4, x^6, x^9 and x^10; sent from position 23 down to position 0.
std::array<std::uint8_t, 3> reference_crc(std::span<const std::uint8_t> pdu) {
  std::array<int, 24> position{};
  // The seed 0x555555 has its even bits set, so positions 0, 2, up to 22 start at 1 and the odd
  // ones, 23 among them, at 0.
  for (int k = 0; k < 24; ++k) position[k] = (0x555555 >> k) & 1;
  for (const std::uint8_t byte : pdu) {
    for (int bit = 0; bit < 8; ++bit) {
      // Position 23 must be read before the shift below overwrites it. Each byte goes in from its
      // lowest bit up.
      const int feedback = position[23] ^ ((byte >> bit) & 1);
      // Runs from the top down so that each position takes its neighbour's old value; counting up
      // would copy position 0 into all of them.
      for (int k = 23; k > 0; --k) position[k] = position[k - 1];
      position[0] = feedback;
      // The taps come after the shift, so the feedback lands on the values that have just moved
      // in.
      for (const int tap : {1, 3, 4, 6, 9, 10}) position[tap] ^= feedback;
    }
  }
  std::array<std::uint8_t, 3> sent{};
  for (int i = 0; i < 24; ++i) {
    // Bit i of the output holds position 23 - i: position 23 goes to bit 0 of the first byte,
    // position 0 to bit 7 of the third.
    sent[i / 8] = static_cast<std::uint8_t>(sent[i / 8] | position[23 - i] << (i % 8));
  }
  return sent;
}

// Whitening one bit at a time over positions 0 to 6.
Bytes reference_whiten(Bytes bytes, int channel) {
  std::array<int, 7> position{};
  position[0] = 1;
  // Positions 1 to 6 take the channel from its highest bit down: channel 37, binary 100101, gives
  // 1, 0, 0, 1, 0, 1.
  for (int k = 1; k <= 6; ++k) position[k] = (channel >> (6 - k)) & 1;
  for (std::uint8_t& byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const int out = position[6];
      // The shift binds tighter than the XOR. The data never enters the register, so whitening
      // twice on the same channel gives the bytes back.
      byte = static_cast<std::uint8_t>(byte ^ out << bit);
      for (int k = 6; k > 0; --k) position[k] = position[k - 1];
      position[0] = out;
      // Position 4 already holds the old position 3 here, so the XOR has to follow the shift.
      position[4] ^= out;
    }
  }
  return bytes;
}

TEST(LinkLayer, CrcAndWhiteningMatchTheBitwiseRegisters) {
  Bytes pdu;
  // The PDU grows at the end of each pass, so the first pass checks the empty one and the last
  // checks 63 bytes.
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(crc24(pdu), reference_crc(pdu)) << n << " bytes";
    for (int channel = 0; channel <= 39; ++channel) {
      Bytes whitened = pdu;
      whiten(whitened, static_cast<std::uint8_t>(channel));
      ASSERT_EQ(whitened, reference_whiten(pdu, channel)) << n << " bytes, channel " << channel;
    }
    // The cast keeps the low eight bits: 11, 48, 85 and so on, with n = 7 wrapping from 270 to 14.
    pdu.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(LinkLayer, ChannelsAndTheRadioAddress) {
  struct Case {
    std::uint8_t channel;
    unsigned mhz;
    std::uint8_t rf_number;
  };
  // The rows sit on both sides of each advertising channel. The RF number is (MHz - 2402) / 2, so
  // 38 at 2426 MHz, between data channels 10 and 11, is number 12.
  for (const Case c : {Case{37, 2402, 0}, Case{0, 2404, 1}, Case{10, 2424, 11}, Case{38, 2426, 12},
                       Case{11, 2428, 13}, Case{36, 2478, 38}, Case{39, 2480, 39}}) {
    EXPECT_EQ(channel_frequency(c.channel), c.mhz);
    EXPECT_EQ(radio_channel(c.channel), c.mhz - 2400);
    EXPECT_EQ(rf_channel_number(c.channel), c.rf_number);
  }
  // 39 is the last channel, so 40 is the first value that must give no result.
  EXPECT_FALSE(radio_channel(40));
  // What bleConfig() stores as the transmit address.
  EXPECT_EQ(radio_address(kAdvertisingAccessAddress),
            (std::array<std::uint8_t, 4>{0x71, 0x91, 0x7D, 0x6B}));
  EXPECT_EQ(reverse_bits(0x01), 0x80);
  // 0xD6 is 11010110 and reads 01101011 backwards, the 0x6B that ends the address above.
  EXPECT_EQ(reverse_bits(0xD6), 0x6B);
}

// Three structures of 3, 5 and 5 bytes, each led by a length that leaves itself out. With header,
// address and CRC these 13 bytes make a 24-byte frame, which leaves 8 of 32 as padding.
const Bytes kData = {0x02, 0x01, 0x06, 0x04, 0x16, 0x0F, 0x18, 0x57, 0x04, 0x09, 'z', 'e', 'l'};
const DeviceAddress kAddress = {0xEF, 0xFF, 0xC0, 0xAA, 0x18, 0xC6};

TEST(Frames, EncodeGivesTheFrameBuiltByHandAndDecodesBack) {
  for (const std::uint8_t channel : std::array<std::uint8_t, 5>{0, 17, 37, 38, 39}) {
    std::array<std::uint8_t, 32> frame{};
    // Starts from a non-zero pattern, so the zeros expected after the CRC can only come from the
    // encoder.
    frame.fill(0xAA);
    ASSERT_EQ(encode_frame({PduType::adv_nonconn_ind, true, kAddress, kData}, channel, frame),
              EncodeError::none);

    // 0x42 is PDU type 2 in the low bits plus 0x40 for the random address. The length counts the
    // address and the data, here 6 + 13 = 19, but not the CRC.
    Bytes air = {0x42, static_cast<std::uint8_t>(6 + kData.size())};
    air.insert(air.end(), kAddress.begin(), kAddress.end());
    air.insert(air.end(), kData.begin(), kData.end());
    const std::array<std::uint8_t, 3> crc = reference_crc(air);
    air.insert(air.end(), crc.begin(), crc.end());
    // The order matters: the CRC covers the plain PDU, whitening covers PDU and CRC, and the bit
    // reversal comes last. The padding is added afterwards, so it stays plain zero.
    Bytes expected = reference_whiten(air, channel);
    for (std::uint8_t& byte : expected) byte = reverse_bits(byte);
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected) << "channel " << int{channel};

    std::array<std::uint8_t, 32> work{};
    const DecodedFrame decoded = decode_frame(frame, channel, work);
    EXPECT_EQ(decoded.error, FrameError::none);
    EXPECT_EQ(decoded.pdu_type(), 2);
    EXPECT_TRUE(decoded.random_address());
    EXPECT_EQ(decoded.address, kAddress);
    EXPECT_EQ(Bytes(decoded.data.begin(), decoded.data.end()), kData);
    // The wrong channel dewhitens into garbage.
    const auto other = static_cast<std::uint8_t>(channel == 39 ? 38 : channel + 1);
    // Any error will do, since the garbled header decides whether the length, the CRC or the type
    // fails first.
    EXPECT_NE(decode_frame(frame, other, work).error, FrameError::none);
  }
}

// The eleven bytes are 2 of header, 6 of address and 3 of CRC. A payload of 5 must give 0 rather
// than wrap below zero, and 255 would leave 244 but is capped at 31.
TEST(Frames, TheBudgetIsPayloadLengthLessElevenAndAtMost31) {
  EXPECT_EQ(adv_data_room(32), 21U);
  EXPECT_EQ(adv_data_room(11), 0U);
  EXPECT_EQ(adv_data_room(5), 0U);
  EXPECT_EQ(adv_data_room(255), 31U);
  const Bytes fits(21, 0);
  const Bytes too_long(22, 0);
  std::array<std::uint8_t, 32> frame{};
  EXPECT_EQ(encode_frame({PduType::adv_ind, false, kAddress, fits}, 37, frame), EncodeError::none);
  // 22 bytes of data need 33 bytes of frame, one more than there are.
  EXPECT_EQ(encode_frame({PduType::adv_ind, false, kAddress, too_long}, 37, frame),
            EncodeError::too_long);
  // The data fits, so the channel alone is at fault.
  EXPECT_EQ(encode_frame({PduType::adv_ind, false, kAddress, fits}, 40, frame),
            EncodeError::channel);
  // Shorter than header, address and CRC: no room even for no data, and nothing written.
  std::array<std::uint8_t, 10> short_frame{};
  EXPECT_EQ(encode_frame({PduType::adv_ind, false, kAddress, {}}, 37, short_frame),
            EncodeError::too_long);
  // Eleven bytes hold an empty advertisement exactly, which pins the limit from the other side.
  std::array<std::uint8_t, 11> exact_frame{};
  EXPECT_EQ(encode_frame({PduType::adv_ind, false, kAddress, {}}, 37, exact_frame),
            EncodeError::none);
}

// Frames built in air order, then whitened and reversed as the radio would receive them.
Bytes received(Bytes air, std::uint8_t channel, std::size_t size = 32) {
  air = reference_whiten(air, channel);
  for (std::uint8_t& byte : air) byte = reverse_bits(byte);
  // A short frame is filled up with 0x5A, which the decoder has to leave alone. A longer one keeps
  // its bytes here and is cut to size by the next line, as if the radio had stopped early.
  air.resize(std::max(size, air.size()), 0x5A);
  air.resize(size);
  return air;
}

// Works on bytes in air order, so it has to run before received() whitens and reverses them.
Bytes with_crc(Bytes pdu) {
  const std::array<std::uint8_t, 3> crc = reference_crc(pdu);
  pdu.insert(pdu.end(), crc.begin(), crc.end());
  return pdu;
}

TEST(Frames, DecodeReasons) {
  const Bytes address(kAddress.begin(), kAddress.end());
  auto pdu = [&](std::uint8_t header, Bytes data) {
    // The length follows the data even beyond the legal range, so 40 bytes of data give 46.
    Bytes bytes = {header, static_cast<std::uint8_t>(6 + data.size())};
    bytes.insert(bytes.end(), address.begin(), address.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes received;
    FrameError error;
  };
  Bytes bad_crc = with_crc(pdu(0x42, kData));
  // Flips one bit of the CRC only; the PDU itself stays well formed.
  bad_crc.back() ^= 0x01;
  // Length 3 matches the three bytes that follow and the CRC is right, so the only fault is that a
  // 6-byte address cannot fit.
  Bytes too_short_length = with_crc({0x42, 3, 1, 2, 3});
  // A Length out of range is the verdict even where the CRC and the PDU type are wrong too.
  Bytes short_bad_crc = too_short_length;
  short_bad_crc.back() ^= 0x01;
  // Length 38 is one above the largest legal 6 + 31. The whole frame takes 43 bytes, hence the
  // size of 48 in its row: nothing is cut off, and the range check alone must refuse it.
  Bytes long_bad_crc = with_crc(pdu(0x42, Bytes(32, 0)));
  long_bad_crc.back() ^= 0x01;
  const Bytes short_scan_request = with_crc({0x03, 3, 1, 2, 3});
  const Bytes long_extended = with_crc(pdu(0x07, Bytes(40, 0)));
  // "Length past the bytes" has a legal Length of 31 but needs 36 bytes where 32 arrived. In
  // "structure past the data" the length 5 has only two bytes after it. In the last row the zero
  // ends the list, so 0x77 is never taken as a length.
  const std::vector<Case> cases = {
      {"good", received(with_crc(pdu(0x42, kData)), 38), FrameError::none},
      {"public ADV_IND", received(with_crc(pdu(0x00, kData)), 38), FrameError::none},
      {"SCAN_RSP", received(with_crc(pdu(0x04, {})), 38), FrameError::none},
      {"Length past the bytes", received(with_crc(pdu(0x42, Bytes(25, 0))), 38),
       FrameError::length},
      {"fewer than five bytes", Bytes{1, 2, 3, 4}, FrameError::length},
      {"bad CRC", received(bad_crc, 38), FrameError::crc},
      {"SCAN_REQ", received(with_crc(pdu(0x03, {})), 38), FrameError::pdu_type},
      {"reserved type", received(with_crc(pdu(0x0F, {})), 38), FrameError::pdu_type},
      {"no room for AdvA", received(too_short_length, 38), FrameError::length},
      {"no room for AdvA, bad CRC", received(short_bad_crc, 38), FrameError::length},
      {"Length 38, bad CRC", received(long_bad_crc, 38, 48), FrameError::length},
      {"no room for AdvA, SCAN_REQ", received(short_scan_request, 38), FrameError::length},
      {"Length 46, ADV_EXT_IND", received(long_extended, 38, 64), FrameError::length},
      {"structure past the data",
       received(with_crc(pdu(0x42, {0x02, 0x01, 0x06, 0x05, 0x09, 'a'})), 38),
       FrameError::structures},
      {"zero length ends the list",
       received(with_crc(pdu(0x42, {0x02, 0x01, 0x06, 0x00, 0x77})), 38), FrameError::none},
  };
  for (const Case& c : cases) {
    // The work buffer is as long as the frame, from 4 bytes up to 64.
    Bytes work(c.received.size());
    EXPECT_EQ(decode_frame(c.received, 38, work).error, c.error) << c.what;
  }
}

TEST(Fields, ScannerFieldsFromAdvData) {
  // Battery and temperature share type 0x16 and differ only in the two UUID bytes after it, low
  // byte first.
  const Bytes data = {0x02, 0x01, 0x1A,                                 // flags
                      0x03, 0x08, 's',  'h',                            // shortened name
                      0x02, 0x0A, 0xF4,                                 // tx power -12
                      0x04, 0x16, 0x0F, 0x18, 0x63,                     // battery 99
                      0x07, 0x16, 0x09, 0x18, 0x1A, 0xFF, 0xFF, 0xFF};  // -230 e-1 = -23.0
  const AdvertisementFields fields = read_fields(data);
  EXPECT_EQ(fields.flags, 0x1A);
  // Stops the test here if there is no name, as the next check dereferences it.
  ASSERT_TRUE(fields.name);
  EXPECT_EQ(
      std::string_view(reinterpret_cast<const char*>(fields.name->data()), fields.name->size()),
      "sh");
  EXPECT_EQ(fields.tx_power, -12);
  EXPECT_EQ(fields.battery, 99);
  ASSERT_TRUE(fields.temperature);
  EXPECT_DOUBLE_EQ(*fields.temperature, -23.0);
  EXPECT_FALSE(fields.url_frame);

  // The complete name comes first and the shortened "s" last; the name read must still be "nm".
  const Bytes url = {0x03, 0x09, 'n', 'm',  0x0C, 0x16, 0xAA, 0xFE, 0x10, 0xEC,
                     0x01, 'e',  'x', 0x07, '/',  0x85, 0x0E, 0x02, 0x08, 's'};
  const AdvertisementFields with_url = read_fields(url);
  ASSERT_TRUE(with_url.url_frame);
  const std::optional<EddystoneUrl> decoded_url = eddystone_url(*with_url.url_frame);
  ASSERT_TRUE(decoded_url);
  EXPECT_EQ(decoded_url->tx_power, -20);
  EXPECT_EQ(decoded_url->url.view(), "https://www.ex.com/\xC2\x85\x0E");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(with_url.name->data()), 2), "nm");
}

TEST(Fields, Ieee11073Float) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Three mantissa bytes, low byte first, then a signed power of ten: 0x000866 is 2150, and 0xFE
  // is -2, which gives 21.5. The mantissas 0x7FFFFD and 0x800003 are the last ordinary numbers
  // before the special values; 0x800002 means minus infinity even with an exponent of 5.
  for (const Case c :
       {Case{{0x66, 0x08, 0x00, 0xFE}, 21.5}, Case{{0x9A, 0xF7, 0xFF, 0xFE}, -21.5},
        Case{{0x05, 0x00, 0x00, 0x02}, 500.0}, Case{{0xFD, 0xFF, 0x7F, 0x00}, 8388605.0},
        Case{{0x03, 0x00, 0x80, 0x00}, -8388605.0}, Case{{0xFE, 0xFF, 0x7F, 0x00}, inf},
        Case{{0x02, 0x00, 0x80, 0x05}, -inf}}) {
    EXPECT_EQ(ieee11073_float(c.bytes), c.value);
  }
  // NaN, NRes and the reserved value, whatever the exponent.
  for (const std::array<std::uint8_t, 4> nan : {std::array<std::uint8_t, 4>{0xFF, 0xFF, 0x7F, 0x00},
                                                {0x00, 0x00, 0x80, 0x00},
                                                {0x01, 0x00, 0x80, 0x03}}) {
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(ieee11073_float(nan)));
  }
}

}  // namespace
}  // namespace zelk::ble::air
