// The Linux implementations of the bus, the CE line and the clock through their real open, ioctl
// and close calls, served by the chip emulator's preload library. Each suite runs as its own ctest
// entry with the ZELK_EMU_* settings it names; outside the stand-in the suites skip.
#include <sys/ioctl.h>

#include <linux/spi/spidev.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "radio/chip/transceiver.h"
#include "radio/linux/gpio_line.h"
#include "radio/linux/monotonic_clock.h"
#include "radio/linux/spidev_bus.h"

namespace zelk::radio {
namespace {

// LD_PRELOAD is tested for null before it becomes a std::string, because constructing one from a
// null pointer is undefined. A substring match lets the library sit at any path or beside other
// preloads.
bool under_stand_in() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::string(preload).find("zelk_chip_emulator") != std::string::npos;
}

// GTEST_SKIP returns from the function it is written in, so this has to be a macro expanded in the
// test body; inside a helper function it would end only the helper and the test would run on.
#define REQUIRE_STAND_IN()                                                 \
  do {                                                                     \
    if (!under_stand_in()) GTEST_SKIP() << "runs under the chip emulator"; \
  } while (false)

// The emulator's log lines so far, and a way to start afresh.
std::string log_path() {
  const char* path = std::getenv("ZELK_EMU_LOG");
  return path == nullptr ? std::string() : std::string(path);
}

void clear_log() {
  // The temporary stream empties the file as it opens and closes it at the end of the statement,
  // so later counts cover only what happens after this call.
  std::ofstream(log_path(), std::ios::trunc);
}

// Reads the whole log afresh on each call and keeps the matching lines in order. The match is
// plain text, so a fragment must repeat the log's JSON spacing and quoting exactly.
std::vector<std::string> log_lines(const std::string& fragment) {
  std::ifstream file(log_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.find(fragment) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Looks for each part separately and in any order, so the wording between the parts can change
// without breaking a test.
void expect_message_has(const Error& error, std::initializer_list<const char*> parts) {
  for (const char* part : parts) {
    EXPECT_NE(error.message.find(part), std::string::npos) << part << " in: " << error.message;
  }
}

// Default settings: two spidev nodes, /dev/gpiochip0 labelled pinctrl-bcm2835 with 54 lines, the
// newer chip, every SPI message traced.
TEST(LinuxDefault, SetsUpTheBusAndSendsEachRequestAsOneMessage) {
  REQUIRE_STAND_IN();
  Expected<std::unique_ptr<SpidevBus>> bus = SpidevBus::open("/dev/spidev0.0", 4'000'000);
  ASSERT_TRUE(bus) << bus.error().message;
  // Each variable starts at a value the checks below reject, so an ioctl that succeeds without
  // writing anything cannot pass; SPI_MODE_0 is 0, hence 0xFF here.
  std::uint8_t mode = 0xFF;
  std::uint8_t bits = 0;
  std::uint32_t speed = 0;
  ASSERT_EQ(ioctl((*bus)->native_handle(), SPI_IOC_RD_MODE, &mode), 0);
  ASSERT_EQ(ioctl((*bus)->native_handle(), SPI_IOC_RD_BITS_PER_WORD, &bits), 0);
  ASSERT_EQ(ioctl((*bus)->native_handle(), SPI_IOC_RD_MAX_SPEED_HZ, &speed), 0);
  EXPECT_EQ(mode, SPI_MODE_0);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(speed, 4'000'000U);

  // Cleared after the bus is open, so the single message expected below can only come from
  // transfer().
  clear_log();
  // R_REGISTER SETUP_AW, then NOP: two CSN frames in one message.
  const std::array<std::uint8_t, 2> read_width{0x03, 0xFF};
  const std::array<std::uint8_t, 1> nop{0xFF};
  std::array<std::uint8_t, 2> width{};
  std::array<std::uint8_t, 1> status{};
  // The outer braces are for std::array, the next for the array inside it, the innermost for each
  // transfer's sent and received bytes. Replies line up with the bytes sent, so the register value
  // arrives in width[1], under the filler byte 0xFF.
  const std::array<SpiTransfer, 2> transfers{{{read_width, width}, {nop, status}}};
  ASSERT_EQ((*bus)->transfer(transfers), std::nullopt);
  EXPECT_EQ(width[1], 0x03);
  EXPECT_EQ(status[0], 0x0E);
  EXPECT_EQ((*bus)->messages(), 1U);
  const std::vector<std::string> messages = log_lines("\"event\":\"spi\"");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_NE(messages[0].find(R"("frames":["03ff","ff"])"), std::string::npos) << messages[0];
}

TEST(LinuxDefault, RefusesAClockOutsideTheChipsRange) {
  for (const std::uint32_t speed : {999U, 10'000'001U}) {
    const Expected<std::unique_ptr<SpidevBus>> bus = SpidevBus::open("/dev/spidev0.0", speed);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().code, ErrorCode::InvalidArg);
  }
}

TEST(LinuxDefault, FindsTheChipByPathNameLabelOrDefault) {
  REQUIRE_STAND_IN();
  for (const std::string chip : {"", "/dev/gpiochip0", "gpiochip0", "pinctrl-bcm2835"}) {
    SCOPED_TRACE("chip \"" + chip + "\"");
    // Cleared on every pass, so exactly one line request is expected for each way of naming the
    // chip.
    clear_log();
    const Expected<std::unique_ptr<GpioOutputLine>> line = GpioOutputLine::open(chip, 22);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ((*line)->chip_path(), "/dev/gpiochip0");
    EXPECT_EQ((*line)->chip_label(), "pinctrl-bcm2835");
    const std::vector<std::string> requests = log_lines("\"event\":\"line\"");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].find(R"("offsets":[22])"), std::string::npos) << requests[0];
    // The line must be requested low from the start, so that opening it never raises CE.
    EXPECT_NE(requests[0].find(R"("initial":0)"), std::string::npos) << requests[0];
  }
  struct Refusal {
    std::string chip;
    std::uint32_t line;
    ErrorCode code;
    const char* part;
  };
  // The second row shows that a gpiochip name is taken as a device path and not as a label. In the
  // third, 54 lines are numbered 0 to 53, so 54 is the first offset out of range.
  for (const Refusal& test : std::vector<Refusal>{
           {"no-such-label", 22, ErrorCode::NoDevice, "no GPIO chip is labelled no-such-label"},
           {"gpiochip7", 22, ErrorCode::NoDevice, "/dev/gpiochip7 does not exist"},
           {"", 54, ErrorCode::InvalidArg, "has lines 0 to 53"},
       }) {
    SCOPED_TRACE(test.chip);
    const Expected<std::unique_ptr<GpioOutputLine>> line =
        GpioOutputLine::open(test.chip, test.line);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().code, test.code);
    expect_message_has(line.error(), {test.part});
  }
}

TEST(LinuxDefault, DrivesTheChipThroughTheRealCalls) {
  REQUIRE_STAND_IN();
  Expected<std::unique_ptr<SpidevBus>> bus = SpidevBus::open("/dev/spidev0.0");
  ASSERT_TRUE(bus) << bus.error().message;
  Expected<std::unique_ptr<GpioOutputLine>> ce = GpioOutputLine::open("", 22);
  ASSERT_TRUE(ce) << ce.error().message;
  MonotonicClock clock;
  // Declared after the bus, the line and the clock, so it is destroyed before them.
  Transceiver radio(**bus, **ce, clock);
  clear_log();
  const Expected<ChipInfo> info = radio.open();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (ChipInfo{Generation::Plus, true}));
  const std::vector<Frame> frames{{2, {0x42, 0x01}}, {26, {0x42, 0x02}}, {80, {0x42, 0x03}}};
  ASSERT_EQ(radio.configure(ble_transmit_image()), std::nullopt);
  ASSERT_EQ(radio.send_event(frames), std::nullopt);
  ASSERT_EQ(radio.power_down(), std::nullopt);

  const std::vector<std::string> sent = log_lines("\"event\":\"tx\"");
  ASSERT_EQ(sent.size(), 3U);
  for (std::size_t index = 0; index < sent.size(); ++index) {
    std::ostringstream expected;
    expected << R"("rfChannel":)" << int{frames[index].rf_channel} << R"(,"address":"71917d6b")";
    EXPECT_NE(sent[index].find(expected.str()), std::string::npos) << sent[index];
    // The second payload byte numbers the frames, so index 0 expects 4201 and index 2 expects
    // 4203, which also proves they went out in order. The "420" prefix works for at most nine
    // frames.
    EXPECT_NE(sent[index].find("\"payload\":\"420" + std::to_string(index + 1) + "\""),
              std::string::npos)
        << sent[index];
  }
  // Each hop's RF_CH, STATUS clear, FLUSH_TX and payload travelled in one message.
  EXPECT_EQ(log_lines(R"("frames":["2502","2770","e1","a04201"])").size(), 1U);
  // Compared with an empty vector instead of checking a size, so a failure prints the offending
  // log lines.
  EXPECT_EQ(log_lines("\"event\":\"violation\""), std::vector<std::string>{});
}

// ZELK_EMU_CHIP=zeros: the bus works, nothing answers.
TEST(LinuxNoChip, SaysWhichWiresToCheck) {
  REQUIRE_STAND_IN();
  Expected<std::unique_ptr<SpidevBus>> bus = SpidevBus::open("/dev/spidev0.0");
  ASSERT_TRUE(bus);
  Expected<std::unique_ptr<GpioOutputLine>> ce = GpioOutputLine::open("", 22);
  ASSERT_TRUE(ce);
  MonotonicClock clock;
  Transceiver radio(**bus, **ce, clock);
  // Opening the bus and the line succeeds without a chip; its absence shows only here, when the
  // radio is opened.
  const Expected<ChipInfo> info = radio.open();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, ErrorCode::NoTransceiver);
  expect_message_has(info.error(), {"0x00", "MISO", "MOSI", "SCK", "CSN", "3.3 V", "capacitor"});
}

// ZELK_EMU_GPIO=/dev/gpiochip0:gpio-brcmstb@107d508500:32,/dev/gpiochip4:pinctrl-rp1:54, as a
// Pi 5 before its header chip became gpiochip0; gpiochip1 to 3 do not exist.
TEST(LinuxChips, FindsTheHeaderChipByLabelPastOthers) {
  REQUIRE_STAND_IN();
  // The search must pass over gpiochip0, whose label is not a header chip's, and carry on across
  // the gap in the numbering to reach gpiochip4.
  const Expected<std::unique_ptr<GpioOutputLine>> header = GpioOutputLine::open("", 22);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ((*header)->chip_path(), "/dev/gpiochip4");
  EXPECT_EQ((*header)->chip_label(), "pinctrl-rp1");
  EXPECT_EQ((*header)->set(true), std::nullopt);
  EXPECT_EQ((*header)->set(false), std::nullopt);
  const Expected<std::unique_ptr<GpioOutputLine>> other =
      GpioOutputLine::open("gpio-brcmstb@107d508500", 5);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ((*other)->chip_path(), "/dev/gpiochip0");
}

// ZELK_EMU_OPEN_ERROR=/dev/spidev0.0=EACCES,/dev/spidev0.1=ENOENT,/dev/gpiochip0=EACCES,
// ZELK_EMU_GPIO=/dev/gpiochip0:pinctrl-bcm2835:54,/dev/gpiochip1:other:54, ZELK_EMU_LINE_BUSY=22.
TEST(LinuxErrors, MapEachErrnoToItsCodeAndAdvice) {
  REQUIRE_STAND_IN();
  const Expected<std::unique_ptr<SpidevBus>> denied = SpidevBus::open("/dev/spidev0.0");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::PermissionDenied);
  expect_message_has(denied.error(), {"/dev/spidev0.0", "spi group"});

  const Expected<std::unique_ptr<SpidevBus>> missing = SpidevBus::open("/dev/spidev0.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoDevice);
  expect_message_has(missing.error(),
                     {"/dev/spidev0.1", "dtparam=spi=on", "/boot/firmware/config.txt"});

  // The default search cannot read gpiochip0 and finds no header chip elsewhere: it falls back to
  // gpiochip0, whose refusal it tells.
  for (const std::string chip : {"/dev/gpiochip0", ""}) {
    const Expected<std::unique_ptr<GpioOutputLine>> line = GpioOutputLine::open(chip, 3);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().code, ErrorCode::PermissionDenied);
    expect_message_has(line.error(), {"/dev/gpiochip0", "gpio group"});
  }

  // Finding this label means stepping past gpiochip0, which cannot be opened. The message names
  // the path that was found, not the label that was asked for.
  const Expected<std::unique_ptr<GpioOutputLine>> busy = GpioOutputLine::open("other", 22);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::LineBusy);
  expect_message_has(busy.error(), {"GPIO line 22 of /dev/gpiochip1", "another program"});
  EXPECT_TRUE(GpioOutputLine::open("gpiochip1", 23));
}

}  // namespace
}  // namespace zelk::radio
