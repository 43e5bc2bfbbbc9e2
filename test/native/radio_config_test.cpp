/*
 * Checks RadioConfig as a plain value, with no chip or bus involved: setters pack settings into a
 * few bytes, and the tests read them back both through the accessors and as raw bytes from
 * fields(). Most tests start from a default configuration, change it and compare, so the defaults
 * pinned first are the baseline for the masks expected later. Address reads are the exception to
 * plain getters, because they assemble their answer in a buffer inside the object and so depend on
 * earlier reads. The last tests pin the BLE preset as a set of differences from those defaults.
 */
#include "bindings/node/src/radio/config/radio_config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::radio {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RadioConfigDefaults, ReadAsTheTransceiverResetSettings) {
  // Not const, because reading an address writes to the object's result buffer.
  RadioConfig config;
  EXPECT_EQ(config.channel(), 76);
  EXPECT_EQ(config.payload_length(), 32);
  EXPECT_EQ(config.address_length(), 5);
  EXPECT_EQ(config.crc_length(), CrcLength::Bit16);
  EXPECT_EQ(config.pa_level(), PaLevel::Max);
  EXPECT_TRUE(config.lna_enable());
  EXPECT_EQ(config.data_rate(), DataRate::Mbps1);
  EXPECT_EQ(config.auto_ack(), 0x3F);
  EXPECT_EQ(config.auto_retry_delay(), 5);
  EXPECT_EQ(config.auto_retry_count(), 15);
  EXPECT_FALSE(config.dynamic_payloads());
  EXPECT_FALSE(config.ack_payloads());
  EXPECT_FALSE(config.ask_no_ack());
  EXPECT_TRUE(config.rx_dr());
  EXPECT_TRUE(config.tx_ds());
  EXPECT_TRUE(config.tx_df());
  // Runs one past the last pipe, so that pipe 8 is seen to read as closed. Of the real pipes, just
  // pipe 1 starts open.
  for (std::uint8_t pipe = 0; pipe <= 8; ++pipe) {
    EXPECT_EQ(config.is_rx_pipe_enabled(pipe), pipe == 1) << "pipe " << int{pipe};
  }
  EXPECT_EQ(config.tx_address(), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  // Pipes 2 to 7 own one byte each and take the other four from pipe 1.
  const std::array<Address, 8> addresses{{
      {0xE7, 0xE7, 0xE7, 0xE7, 0xE7},
      {0xC2, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC3, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC4, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC5, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC6, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC7, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC8, 0xC2, 0xC2, 0xC2, 0xC2},
  }};
  for (std::uint8_t pipe = 0; pipe < 8; ++pipe) {
    EXPECT_EQ(config.get_rx_address(pipe), addresses[pipe]) << "pipe " << int{pipe};
  }
}

TEST(RadioConfigDefaults, PackIntoTheDocumentedBytes) {
  const RadioConfig config;
  const RadioConfig::Fields& fields = config.fields();
  EXPECT_EQ(fields.open_pipes, 0x02);
  EXPECT_EQ(fields.crc_irq_flags, 0x0C);
  EXPECT_EQ(fields.auto_retry, 0x5F);
  // 0xC7 is the address length code 5 - 2 = 3 in the top two bits (0xC0), the highest power level
  // 3 << 1 (0x06) and the LNA bit 0x01; the rate bits are zero for 1 Mbps.
  EXPECT_EQ(fields.radio_setup, 0xC7);
  EXPECT_EQ(fields.payload_features, 0x00);
  EXPECT_EQ(fields.auto_ack_pipes, 0x3F);
  EXPECT_EQ(fields.pipe_lsb, (std::array<std::uint8_t, 6>{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8}));
  // Still zero, since no address has been read from this configuration.
  EXPECT_EQ(fields.address_result, (Address{}));
}

// One input and the value that should be kept; out-of-range input is moved to the nearest limit,
// not refused.
struct ClampCase {
  std::uint8_t given;
  std::uint8_t stored;
};

TEST(RadioConfigClamps, ChannelStopsAt125) {
  for (const auto [given, stored] : {ClampCase{0, 0}, ClampCase{124, 124}, ClampCase{125, 125},
                                     ClampCase{126, 125}, ClampCase{255, 125}}) {
    RadioConfig config;
    config.set_channel(given);
    EXPECT_EQ(config.channel(), stored) << "given " << int{given};
  }
}

TEST(RadioConfigClamps, AddressLengthStaysWithinTwoToFiveAndKeepsTheOtherSetupBits) {
  for (const auto [given, stored] :
       {ClampCase{0, 2}, ClampCase{1, 2}, ClampCase{2, 2}, ClampCase{3, 3}, ClampCase{4, 4},
        ClampCase{5, 5}, ClampCase{6, 5}, ClampCase{255, 5}}) {
    RadioConfig config;
    // Moves the lower bits off their defaults first, so that a length setter that rewrote the
    // whole byte would be caught.
    config.set_pa_level(PaLevel::Low);
    config.set_data_rate(DataRate::Kbps250);
    const std::uint8_t low_bits = config.fields().radio_setup & 0x3F;
    config.set_address_length(given);
    EXPECT_EQ(config.address_length(), stored) << "given " << int{given};
    // The top two bits hold the length minus two: 6 is cut to 5 and stored as 3.
    EXPECT_EQ(config.fields().radio_setup >> 6, stored - 2);
    EXPECT_EQ(config.fields().radio_setup & 0x3F, low_bits);
  }
}

// These two setters keep whatever they are given. A payload length of 33 is turned down later,
// when register_image() builds the chip's registers.
TEST(RadioConfigClamps, PayloadLengthAndAutoAckHaveNoBound) {
  RadioConfig config;
  for (const int value : {0, 33, 200, 255}) {
    config.set_payload_length(static_cast<std::uint8_t>(value));
    config.set_auto_ack(static_cast<std::uint8_t>(value));
    EXPECT_EQ(config.payload_length(), value);
    EXPECT_EQ(config.auto_ack(), value);
  }
}

// The delay sits in the high four bits and the count in the low four. Clamping is what gives 0xF3
// for a delay of 20; masking would keep 20 & 15 = 4 and give 0x43. In the same way a count of 16
// becomes 15 and not 0.
TEST(RadioConfigClamps, AutoRetriesClampDelayAndCountApart) {
  struct Case {
    std::uint8_t delay, count, byte;
  };
  for (const auto [delay, count, byte] : {Case{20, 3, 0xF3}, Case{0, 0, 0x00}, Case{3, 10, 0x3A},
                                          Case{15, 15, 0xFF}, Case{255, 16, 0xFF}}) {
    RadioConfig config;
    config.set_auto_retries(delay, count);
    EXPECT_EQ(config.fields().auto_retry, byte) << int{delay} << ", " << int{count};
    EXPECT_EQ(config.auto_retry_delay(), byte >> 4);
    EXPECT_EQ(config.auto_retry_count(), byte & 0x0F);
  }
}

TEST(RadioConfigBits, CrcLengthUsesBitsThreeAndTwoAndKeepsTheEventFlags) {
  struct Case {
    CrcLength length;
    std::uint8_t bits;
  };
  for (const auto [length, bits] : {Case{CrcLength::Disabled, 0x00}, Case{CrcLength::Bit8, 0x08},
                                    Case{CrcLength::Bit16, 0x0C}}) {
    RadioConfig config;
    // Puts a neighbouring bit in the byte before the CRC bits are written. Bit8 must then give
    // 0x08 | 0x20 = 0x28, which shows that the setter leaves the flag alone.
    config.set_tx_ds(false);
    config.set_crc_length(length);
    EXPECT_EQ(config.fields().crc_irq_flags, bits | 0x20);
    EXPECT_EQ(config.crc_length(), length);
    EXPECT_TRUE(config.rx_dr());
    EXPECT_FALSE(config.tx_ds());
    EXPECT_TRUE(config.tx_df());
  }
}

// A set bit means that the event is switched off, so turning off rx_dr takes the byte from 0x0C to
// 0x4C, and turning it on again brings back 0x0C.
TEST(RadioConfigBits, EventFlagsAreStoredInvertedEachInItsOwnBit) {
  struct Case {
    const char* name;
    void (RadioConfig::*set)(bool);
    bool (RadioConfig::*get)() const;
    std::uint8_t bit;
  };
  const Case cases[] = {
      {"rxDr", &RadioConfig::set_rx_dr, &RadioConfig::rx_dr, 0x40},
      {"txDs", &RadioConfig::set_tx_ds, &RadioConfig::tx_ds, 0x20},
      {"txDf", &RadioConfig::set_tx_df, &RadioConfig::tx_df, 0x10},
  };
  for (const Case& flag : cases) {
    RadioConfig config;
    (config.*flag.set)(false);
    EXPECT_EQ(config.fields().crc_irq_flags, 0x0C | flag.bit) << flag.name;
    EXPECT_FALSE((config.*flag.get)()) << flag.name;
    EXPECT_EQ(config.crc_length(), CrcLength::Bit16) << flag.name;
    for (const Case& other : cases) {
      // Compared by address, since the table entry itself is what identifies the flag under test.
      if (&other == &flag) continue;
      EXPECT_TRUE((config.*other.get)()) << flag.name << " " << other.name;
    }
    (config.*flag.set)(true);
    EXPECT_EQ(config.fields().crc_irq_flags, 0x0C) << flag.name;
  }
}

TEST(RadioConfigBits, DataRateWritesBothRateBits) {
  struct Case {
    DataRate rate;
    std::uint8_t bits;
  };
  for (const auto [rate, bits] :
       {Case{DataRate::Mbps1, 0x00}, Case{DataRate::Mbps2, 0x08}, Case{DataRate::Kbps250, 0x20}}) {
    // Starting from each rate shows that the old bits are cleared. From 2 Mbps to 250 kbps the
    // byte must go from 0xCF to 0xE7; if 0x08 were left behind it would be 0xEF.
    for (const DataRate before : {DataRate::Mbps1, DataRate::Mbps2, DataRate::Kbps250}) {
      RadioConfig config;
      config.set_data_rate(before);
      config.set_data_rate(rate);
      EXPECT_EQ(config.fields().radio_setup, 0xC7 | bits);
      EXPECT_EQ(config.data_rate(), rate);
    }
  }
}

TEST(RadioConfigBits, PaLevelAndLnaUseTheLowSetupBits) {
  for (const PaLevel level : {PaLevel::Min, PaLevel::Low, PaLevel::High, PaLevel::Max}) {
    RadioConfig config;
    config.set_lna_enable(false);
    config.set_pa_level(level);
    // The level takes bits 2 and 1 above the LNA bit, so the highest level with the LNA off gives
    // 0xC0 | 0x06 = 0xC6.
    EXPECT_EQ(config.fields().radio_setup, 0xC0 | (static_cast<int>(level) << 1));
    EXPECT_EQ(config.pa_level(), level);
    EXPECT_FALSE(config.lna_enable());
    EXPECT_EQ(config.address_length(), 5);
  }
}

// Bit 0 is ask_no_ack, bit 1 ack payloads and bit 2 dynamic payloads. The steps build on one
// another, so each also shows that the bits set earlier survive.
TEST(RadioConfigBits, PayloadFeaturesUseTheLowThreeBits) {
  RadioConfig config;
  config.set_ask_no_ack(true);
  EXPECT_EQ(config.fields().payload_features, 0x01);
  config.set_dynamic_payloads(true);
  EXPECT_EQ(config.fields().payload_features, 0x05);
  config.set_ack_payloads(true);
  EXPECT_EQ(config.fields().payload_features, 0x07);
  config.set_ask_no_ack(false);
  EXPECT_EQ(config.fields().payload_features, 0x06);
}

// The coupling works in one direction. Turning ack payloads on also turns on dynamic payloads and
// sets the acknowledgement mask to 0xFF, while turning them off restores neither, so the earlier
// mask 0x3F is gone.
TEST(RadioConfigCouplings, AckPayloadsTurnOnDynamicPayloadsAndAckOnEveryPipe) {
  RadioConfig config;
  config.set_ack_payloads(true);
  EXPECT_TRUE(config.ack_payloads());
  EXPECT_TRUE(config.dynamic_payloads());
  EXPECT_EQ(config.auto_ack(), 0xFF);

  // A copy, so that config still has ack payloads on for the last step.
  RadioConfig off_again = config;
  off_again.set_ack_payloads(false);
  EXPECT_FALSE(off_again.ack_payloads());
  EXPECT_TRUE(off_again.dynamic_payloads());
  EXPECT_EQ(off_again.auto_ack(), 0xFF);

  // Ack payloads cannot stay on without dynamic payloads, so this clears both; the acknowledgement
  // mask is left as it is.
  config.set_dynamic_payloads(false);
  EXPECT_FALSE(config.ack_payloads());
  EXPECT_FALSE(config.dynamic_payloads());
  EXPECT_EQ(config.auto_ack(), 0xFF);
}

TEST(RadioConfigCouplings, DynamicPayloadsOnLeaveAckPayloadsOff) {
  RadioConfig config;
  config.set_dynamic_payloads(true);
  EXPECT_TRUE(config.dynamic_payloads());
  EXPECT_FALSE(config.ack_payloads());
  EXPECT_EQ(config.auto_ack(), 0x3F);
}

// The length does not cut what is stored, so a caller may set length and addresses in either order
// without losing bytes.
TEST(RadioConfigCouplings, AddressLengthAndStoredAddressesAreIndependent) {
  RadioConfig config;
  config.set_address_length(2);
  const Bytes five{1, 2, 3, 4, 5};
  config.set_rx_address(0, five);
  config.set_tx_address(five);
  EXPECT_EQ(config.get_rx_address(0), (Address{1, 2, 3, 4, 5}));
  EXPECT_EQ(config.tx_address(), (Address{1, 2, 3, 4, 5}));
  EXPECT_EQ(config.address_length(), 2);
}

struct AddressCase {
  std::string name;
  std::function<void(RadioConfig&)> change;
  std::uint8_t pipe;  // the pipe read back
  Address read;
  // The expected mask of open pipes, one bit for each pipe: 0x0A is pipe 3 next to the default
  // pipe 1.
  std::uint8_t open_pipes;
};

TEST(RadioConfigAddresses, SettingAnAddressOpensThePipeAndKeepsUpToFiveBytes) {
  const std::vector<AddressCase> cases{
      {"pipe 0, three bytes",
       [](RadioConfig& c) {
         // A short address replaces the leading bytes and leaves the rest at their previous
         // values.
         c.set_rx_address(0, Bytes{1, 2, 3});
       },
       0,
       {0x01, 0x02, 0x03, 0xE7, 0xE7},
       0x03},
      {"pipe 1, seven bytes",
       [](RadioConfig& c) {
         // Bytes after the fifth are dropped.
         c.set_rx_address(1, Bytes{1, 2, 3, 4, 5, 6, 7});
       },
       1,
       {1, 2, 3, 4, 5},
       0x02},
      {"pipe 3, two bytes",
       [](RadioConfig& c) {
         // Pipe 3 has room for one byte, so 0xBB is ignored and the bytes shared with pipe 1 stay
         // 0xC2.
         c.set_rx_address(3, Bytes{0xAA, 0xBB});
       },
       3,
       {0xAA, 0xC2, 0xC2, 0xC2, 0xC2},
       0x0A},
      {"pipe 6, one byte",
       [](RadioConfig& c) { c.set_rx_address(6, Bytes{0x42}); },
       6,
       {0x42, 0xC2, 0xC2, 0xC2, 0xC2},
       0x42},
      {"pipe 7, one byte",
       [](RadioConfig& c) { c.set_rx_address(7, Bytes{0x42}); },
       7,
       {0x42, 0xC2, 0xC2, 0xC2, 0xC2},
       0x82},
      {"pipes 2 to 7 share pipe 1's last four bytes",
       [](RadioConfig& c) {
         // Read through pipe 4, which keeps its own first byte 0xC5, follows pipe 1 for the rest
         // and is not opened by the change.
         c.set_rx_address(1, Bytes{1, 2, 3, 4, 5});
       },
       4,
       {0xC5, 0x02, 0x03, 0x04, 0x05},
       0x02},
      {"closing keeps the address",
       [](RadioConfig& c) {
         c.set_rx_address(0, Bytes{9});
         // Closing clears the pipe's bit, 0x03 to 0x02, and leaves its address in place.
         c.close_rx_pipe(0);
       },
       0,
       {0x09, 0xE7, 0xE7, 0xE7, 0xE7},
       0x02},
      {"an address opens a closed pipe again",
       [](RadioConfig& c) {
         c.close_rx_pipe(1);
         c.set_rx_address(1, Bytes{9});
       },
       1,
       {0x09, 0xC2, 0xC2, 0xC2, 0xC2},
       0x02},
      {"closing pipe 1 leaves none open",
       [](RadioConfig& c) { c.close_rx_pipe(1); },
       1,
       {0xC2, 0xC2, 0xC2, 0xC2, 0xC2},
       0x00},
  };
  for (const AddressCase& test : cases) {
    RadioConfig config;
    test.change(config);
    EXPECT_EQ(config.get_rx_address(test.pipe), test.read) << test.name;
    EXPECT_EQ(config.fields().open_pipes, test.open_pipes) << test.name;
  }
}

TEST(RadioConfigAddresses, OutOfRangePipesAndEmptyAddressesChangeNothing) {
  const std::vector<std::pair<std::string, std::function<void(RadioConfig&)>>> cases{
      {"empty address for pipe 1", [](RadioConfig& c) { c.set_rx_address(1, Bytes{}); }},
      {"empty address for pipe 4", [](RadioConfig& c) { c.set_rx_address(4, Bytes{}); }},
      {"address for pipe 8",
       [](RadioConfig& c) {
         c.set_rx_address(8, Bytes{1, 2, 3});
       }},
      {"address for pipe 255", [](RadioConfig& c) { c.set_rx_address(255, Bytes{1}); }},
      {"close pipe 8", [](RadioConfig& c) { c.close_rx_pipe(8); }},
      {"empty transmit address", [](RadioConfig& c) { c.set_tx_address(Bytes{}); }},
  };
  for (const auto& [name, change] : cases) {
    RadioConfig config;
    change(config);
    // Compares with a fresh default, so a call that stored nothing but still opened a pipe would
    // fail as well.
    EXPECT_EQ(config, RadioConfig{}) << name;
  }
  EXPECT_FALSE(RadioConfig{}.is_rx_pipe_enabled(8));
  EXPECT_FALSE(RadioConfig{}.is_rx_pipe_enabled(255));
}

TEST(RadioConfigAddresses, TransmitAddressTouchesNoPipe) {
  RadioConfig config;
  config.set_tx_address(Bytes{0x11, 0x22});
  EXPECT_EQ(config.tx_address(), (Address{0x11, 0x22, 0xE7, 0xE7, 0xE7}));
  config.set_tx_address(Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(config.tx_address(), (Address{1, 2, 3, 4, 5}));
  // Pipe 0 starts with the same bytes as the transmit address but is stored apart from it, so it
  // keeps the default.
  EXPECT_EQ(config.get_rx_address(0), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(config.fields().open_pipes, 0x02);
}

TEST(RadioConfigAddresses, ReadsFillTheAddressResult) {
  RadioConfig config;
  EXPECT_EQ(config.get_rx_address(5), config.fields().address_result);
  EXPECT_EQ(config.tx_address(), config.fields().address_result);
}

// For a pipe above 7, bytes 1 to 4 of the result buffer are filled from pipe 1 and byte 0 is left
// as the last read had it. On a fresh object that byte is still zero.
TEST(RadioConfigAddresses, APipeAbove7KeepsByteZeroOfThePreviousRead) {
  RadioConfig fresh;
  EXPECT_EQ(fresh.get_rx_address(8), (Address{0x00, 0xC2, 0xC2, 0xC2, 0xC2}));

  RadioConfig config;
  config.set_rx_address(1, Bytes{1, 2, 3, 4, 5});
  // Read for its effect on the buffer: pipe 3's first byte 0xC4 stays behind and turns up in the
  // read of pipe 9.
  static_cast<void>(config.get_rx_address(3));
  EXPECT_EQ(config.get_rx_address(9), (Address{0xC4, 2, 3, 4, 5}));
  static_cast<void>(config.tx_address());
  EXPECT_EQ(config.get_rx_address(200), (Address{0xE7, 2, 3, 4, 5}));
}

TEST(BleConfig, IsTheDefaultWithTheAdvertisingSettings) {
  const RadioConfig preset = ble_config();
  const RadioConfig::Fields& fields = preset.fields();
  // The preset replaces four bytes, so the fifth is still the default, 0xE7 here and 0xC2 for pipe
  // 1. With an address length of 4 it is not part of the address in use.
  EXPECT_EQ(fields.tx_address, (Address{0x71, 0x91, 0x7D, 0x6B, 0xE7}));
  EXPECT_EQ(fields.pipe0_address, (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(fields.pipe1_address, (Address{0x71, 0x91, 0x7D, 0x6B, 0xC2}));
  EXPECT_EQ(fields.pipe_lsb, (std::array<std::uint8_t, 6>{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8}));
  // The preset opens pipe 1, whereas ble_receive_image() enables pipe 0.
  EXPECT_EQ(fields.open_pipes, 0x02);
  EXPECT_EQ(fields.crc_irq_flags, 0x00);
  EXPECT_EQ(fields.auto_retry, 0x00);
  // Address length code 4 - 2 = 2 in the top two bits gives 0x80; the power level and LNA bits
  // 0x07 are unchanged from the defaults.
  EXPECT_EQ(fields.radio_setup, 0x87);
  EXPECT_EQ(fields.payload_features, 0x00);
  EXPECT_EQ(fields.channel, 2);
  EXPECT_EQ(fields.payload_length, 32);
  EXPECT_EQ(fields.auto_ack_pipes, 0x00);
  EXPECT_EQ(fields.address_result, (Address{}));
}

TEST(BleConfig, ReadsAsTheAdvertisingSetup) {
  RadioConfig preset = ble_config();
  EXPECT_EQ(preset.crc_length(), CrcLength::Disabled);
  EXPECT_EQ(preset.address_length(), 4);
  EXPECT_EQ(preset.data_rate(), DataRate::Mbps1);
  EXPECT_EQ(preset.pa_level(), PaLevel::Max);
  EXPECT_TRUE(preset.rx_dr() && preset.tx_ds() && preset.tx_df());
  // Pipe 2 shows its own first byte followed by the last four of the pipe 1 address that the
  // preset wrote.
  EXPECT_EQ(preset.get_rx_address(2), (Address{0xC3, 0x91, 0x7D, 0x6B, 0xC2}));
  preset.set_crc_length(CrcLength::Bit16);
  // The event flags are stored inverted and are zero in the preset, so the CRC bits are the whole
  // value.
  EXPECT_EQ(preset.fields().crc_irq_flags, 0x0C);
}

}  // namespace
}  // namespace zelk::radio
