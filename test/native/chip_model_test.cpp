// The transceiver model: registers, commands, FIFOs, states and timings, over a fake clock.
#include "test/emulator/chip_model.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::emulator {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = ChipEvent::Kind;

// Register addresses and commands used below.
constexpr std::uint8_t kConfig = 0x00;
constexpr std::uint8_t kSetupAw = 0x03;
constexpr std::uint8_t kSetupRetr = 0x04;
constexpr std::uint8_t kRfCh = 0x05;
constexpr std::uint8_t kRfSetup = 0x06;
constexpr std::uint8_t kStatus = 0x07;
constexpr std::uint8_t kObserveTx = 0x08;
constexpr std::uint8_t kTxAddr = 0x10;
constexpr std::uint8_t kRxPwP0 = 0x11;
constexpr std::uint8_t kFifoStatus = 0x17;
constexpr std::uint8_t kFeature = 0x1D;
// Added to a register address, this turns a read command into a write: 0x20 | 0x05 gives 0x25.
constexpr std::uint8_t kW = 0x20;
// Sent alone it fetches STATUS; after a read command it is the filler that clocks a value out.
constexpr std::uint8_t kNop = 0xFF;

// A chip on a fake clock, with every event it reported.
class Bench {
 public:
  explicit Bench(ChipKind kind = ChipKind::plus)
      : chip_(kind, [this](const ChipEvent& event) { events_.push_back(event); }) {}

  // A command takes no time on the fake clock. Only wait() moves it, so a test decides exactly how
  // far apart two commands are.
  Bytes command(std::initializer_list<std::uint8_t> mosi) {
    const Bytes bytes(mosi);
    return chip_.transfer(bytes, now_);
  }
  Bytes command(const Bytes& mosi) { return chip_.transfer(mosi, now_); }
  void write(std::uint8_t address, std::uint8_t value) {
    command({std::uint8_t(kW | address), value});
  }
  // Byte 0 of the answer is STATUS, so the value is byte 1. For a multi-byte address register this
  // gives just the first byte; such registers are read through command().
  std::uint8_t read(std::uint8_t address) { return command({address, kNop})[1]; }
  // Jumps over the whole span at once and lets the model catch up. Events carry their own times,
  // so a test can wait 1 ms and still check a delay of 130 us.
  void wait(std::chrono::nanoseconds span) {
    now_ += span;
    chip_.advance(now_);
  }
  void ce(bool high) { chip_.set_ce(high, now_); }
  // Powers up for transmitting with the settle time waited.
  void power_up_tx() {
    // 0x0A is the reset value 0x08 plus the power-up bit 0x02. Receiving tests write 0x0B, which
    // adds the receive bit 0x01.
    write(kConfig, 0x0A);
    wait(2ms);
  }
  // The default width keeps the minimum for a CE pulse; ShortCePulse passes 5 us to break it. The
  // packet is usually still under way on return, so callers wait before they look at the result.
  void pulse(std::chrono::nanoseconds width = 15us) {
    ce(true);
    wait(width);
    ce(false);
  }

  // Returns copies in the order of reporting, so a list taken earlier stays as it was when the
  // chip goes on.
  std::vector<ChipEvent> of(Kind kind) const {
    std::vector<ChipEvent> found;
    for (const auto& event : events_) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  std::vector<std::string> violations() const {
    std::vector<std::string> rules;
    for (const auto& event : of(Kind::violation)) rules.push_back(event.rule);
    return rules;
  }
  // Lists changes of state only: the power-down a new chip starts in is not among them.
  std::vector<std::string> states() const {
    std::vector<std::string> names;
    for (const auto& event : of(Kind::state)) names.emplace_back(state_name(event.state));
    return names;
  }

  ChipModel& chip() { return chip_; }
  ChipModel::time_point now() const { return now_; }

 private:
  // Declared before chip_ because the chip's callback appends here: the vector is then built first
  // and destroyed last.
  std::vector<ChipEvent> events_;
  ChipModel chip_;
  ChipModel::time_point now_{std::chrono::seconds(100)};
};

struct ResetCase {
  ChipKind kind;
  // The only reset value in the table that depends on the chip kind.
  std::uint8_t rf_setup;
};

class ResetValues : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetValues, EveryRegisterReadsItsResetValue) {
  Bench bench(GetParam().kind);
  const std::vector<std::pair<std::uint8_t, Bytes>> expected{
      {0x00, {0x08}},
      {0x01, {0x3F}},
      {0x02, {0x03}},
      {0x03, {0x03}},
      {0x04, {0x03}},
      {0x05, {0x02}},
      {0x06, {GetParam().rf_setup}},
      {0x07, {0x0E}},
      {0x08, {0x00}},
      {0x09, {0x00}},
      {0x0A, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7}},
      {0x0B, {0xC2, 0xC2, 0xC2, 0xC2, 0xC2}},
      {0x0C, {0xC3}},
      {0x0D, {0xC4}},
      {0x0E, {0xC5}},
      {0x0F, {0xC6}},
      {0x10, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7}},
      {0x11, {0x00}},
      {0x16, {0x00}},
      {0x17, {0x11}},
      {0x1C, {0x00}},
      {0x1D, {0x00}},
  };
  for (const auto& [address, value] : expected) {
    // One command byte plus one filler for each value byte: a five-byte address takes six bytes on
    // the bus.
    Bytes mosi(value.size() + 1, kNop);
    mosi[0] = address;
    const Bytes miso = bench.command(mosi);
    EXPECT_EQ(Bytes(miso.begin() + 1, miso.end()), value) << "register " << int(address);
    EXPECT_EQ(miso[0], 0x0E) << "STATUS during the command byte";
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, ResetValues,
                         testing::Values(ResetCase{ChipKind::plus, 0x0E},
                                         ResetCase{ChipKind::classic, 0x0F}));

TEST(ChipModel, ShiftsOutStatusDuringEveryCommandByte) {
  Bench bench;
  // Two payloads in the TX FIFO and one frame in the RX FIFO: STATUS shows RX_P_NO 0, not full.
  bench.command({0xA0, 1});
  bench.command({0xA0, 2});
  bench.write(kConfig, 0x0B);
  // RX_PW_P0 is 0 after reset; pipe 0 needs the payload width before it can take the four-byte
  // frame.
  bench.write(kRxPwP0, 4);
  bench.wait(2ms);
  bench.chip().air_frame(bench.now() + 1ms, 2, {9, 9, 9, 9});
  bench.ce(true);
  bench.wait(2ms);
  bench.ce(false);
  const std::uint8_t status = 0x40;  // RX_DR, pipe 0, TX FIFO not full
  // 0x61 is left out because it would take the frame from the RX FIFO and change the status. 0xA8
  // and 0xB0 must not queue a third payload, or the next status would show TX_FULL. 0xE1 comes
  // last because it empties the TX FIFO.
  for (const std::uint8_t command : std::initializer_list<std::uint8_t>{
           0x00, 0x17, 0x25, 0x60, 0xE3, 0x50, 0xA8, 0xB0, 0xFF, 0xE1}) {
    EXPECT_EQ(bench.command({command, 0x00})[0], status) << "command " << int(command);
  }
  // STATUS is shifted out before the payload is taken, so it still names pipe 0 here; the next
  // command is the first to show the FIFO empty.
  EXPECT_EQ(bench.command({0x61, 0, 0, 0, 0}), (Bytes{status, 9, 9, 9, 9}));
  EXPECT_EQ(bench.command({kNop})[0], 0x4E) << "RX FIFO empty again: RX_P_NO 111";
  // The flush above left the TX FIFO empty, so three payloads fill it exactly and no overflow is
  // reported.
  for (int i = 0; i < 3; ++i) bench.command({0xA0, 1});
  EXPECT_EQ(bench.command({kNop})[0] & 0x01, 0x01) << "TX_FULL";
  EXPECT_TRUE(bench.violations().empty());
}

TEST(ChipModel, ClearsInterruptFlagsByWritingOnes) {
  Bench bench;
  bench.power_up_tx();
  bench.write(0x01, 0x00);  // no acknowledgement: TX_DS
  bench.command({0xA0, 1});
  bench.pulse();
  bench.wait(1ms);
  bench.write(0x01, 0x01);  // acknowledgement that never comes: MAX_RT
  // No retries, so one unanswered attempt is enough for MAX_RT.
  bench.write(kSetupRetr, 0x00);
  bench.command({0xA0, 2});
  bench.pulse();
  bench.wait(2ms);
  // 0x70 masks the three interrupt flags; 0x30 is TX_DS (0x20) with MAX_RT (0x10).
  EXPECT_EQ(bench.read(kStatus) & 0x70, 0x30);
  // Only TX_DS goes: 0x3E becomes 0x1E, with MAX_RT still set and the low bits untouched by the
  // ones written to them.
  bench.write(kStatus, 0x20 | 0x0F);  // TX_DS and bits that are not flags
  EXPECT_EQ(bench.read(kStatus), 0x1E);
  bench.write(kStatus, 0x70);
  EXPECT_EQ(bench.read(kStatus), 0x0E);
}

TEST(ChipModel, KeepsThreePayloadsPerFifoAndFlagsTheRest) {
  Bench bench;
  const Bytes long_payload(33, 0xAB);
  // The steps share one chip and build on each other, so their order matters. `violations` is the
  // whole list up to that step, which is why "tx-fifo-full" is repeated after the step that caused
  // it.
  struct Step {
    std::function<void()> act;
    std::uint8_t fifo_status;
    std::vector<std::string> violations;
  };
  // In FIFO_STATUS, 0x01 is RX empty, 0x10 TX empty, 0x20 TX full and 0x40 payload reuse. The
  // third payload gives 0x21, the fourth is dropped, 0xE3 adds the reuse bit and 0xE1 brings back
  // 0x11.
  const std::vector<Step> steps{
      {[] {}, 0x11, {}},
      {[&] {
         bench.command({0xA0, 1});
       },
       0x01,
       {}},
      {[&] {
         bench.command({0xA0, 2});
       },
       0x01,
       {}},
      {[&] {
         bench.command(Bytes{0xA0, 1, 2});
       },
       0x21,
       {}},
      {[&] {
         bench.command({0xA0, 4});
       },
       0x21,
       {"tx-fifo-full"}},
      {[&] { bench.command({0xE3}); }, 0x61, {"tx-fifo-full"}},
      {[&] { bench.command({0xE1}); }, 0x11, {"tx-fifo-full"}},
      {[&] {
         // 33 payload bytes are one more than fit. The write is flagged but still takes a slot,
         // hence 0x01 and a final FIFO size of 1.
         Bytes mosi{0xA0};
         mosi.insert(mosi.end(), long_payload.begin(), long_payload.end());
         bench.command(mosi);
       },
       0x01,
       {"tx-fifo-full", "payload-too-long"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    EXPECT_EQ(bench.read(kFifoStatus), steps[i].fifo_status) << "step " << i;
    EXPECT_EQ(bench.violations(), steps[i].violations) << "step " << i;
  }
  EXPECT_EQ(bench.chip().tx_fifo_size(), 1U);
}

struct GenerationCase {
  ChipKind kind;
  // The classic chip ignores the FEATURE write until ACTIVATE and reads 0; the plus chip takes it
  // at once.
  std::uint8_t feature_before_activate;
  std::uint8_t rf_setup_250k;  // what RF_SETUP reads after writing 0x26 (250 kbps, 0 dBm... )
};

class Generation : public testing::TestWithParam<GenerationCase> {};

TEST_P(Generation, FeatureRegistersAndActivate) {
  Bench bench(GetParam().kind);
  bench.write(kFeature, 0x07);
  EXPECT_EQ(bench.read(kFeature), GetParam().feature_before_activate);
  bench.command({0x50, 0x73});
  bench.write(kFeature, 0x07);
  EXPECT_EQ(bench.read(kFeature), 0x07) << "after ACTIVATE";
  EXPECT_TRUE(bench.chip().features_active());
  // The same command again switches the features off: the classic chip hides FEATURE again, while
  // the plus chip keeps showing 0x07.
  bench.command({0x50, 0x73});
  EXPECT_EQ(bench.read(kFeature), GetParam().feature_before_activate) << "ACTIVATE toggles";
  // The classic chip has no 250 kbps bit (0x20), so 0x26 reads back as 0x06.
  bench.write(kRfSetup, 0x26);
  EXPECT_EQ(bench.read(kRfSetup), GetParam().rf_setup_250k);
}

INSTANTIATE_TEST_SUITE_P(Generations, Generation,
                         testing::Values(GenerationCase{ChipKind::plus, 0x07, 0x26},
                                         GenerationCase{ChipKind::classic, 0x00, 0x06}));

TEST(ChipModel, AddressesAreLeastSignificantByteFirstAndAsWideAsSetupAw) {
  Bench bench;
  bench.command({kW | kTxAddr, 0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(bench.command({kTxAddr, 0, 0, 0, 0, 0}), (Bytes{0x0E, 1, 2, 3, 4, 5}));
  // The code 0x01 means three address bytes; clocking out more gives zeros for the last two.
  bench.write(kSetupAw, 0x01);
  EXPECT_EQ(bench.command({kTxAddr, 0, 0, 0, 0, 0}), (Bytes{0x0E, 1, 2, 3, 0, 0}));
  bench.command({kW | 0x0C, 0x11, 0x22});  // pipe 2 keeps one byte
  EXPECT_EQ(bench.command({0x0C, 0, 0}), (Bytes{0x0E, 0x11, 0x00}));
}

TEST(ChipModel, SendsAPacketPerCePulseAndKeepsSendingWhileCeIsHigh) {
  Bench bench;
  bench.write(0x01, 0x00);      // no acknowledgement
  bench.write(kRfSetup, 0x06);  // 1 Mbps
  bench.write(kConfig, 0x02);   // powered up, CRC off
  EXPECT_EQ(bench.chip().state(), ChipState::standby_1);
  bench.wait(2ms);
  bench.write(kRfCh, 80);
  bench.command({0xA0, 0xAA, 0xBB});
  // Taken before the pulse, because the delays below count from the rising edge of CE, not from
  // its fall.
  const auto rise = bench.now();
  bench.pulse();
  // CE is low again after 15 us, yet the chip stays in TX: a pulse is enough to see the packet
  // through.
  EXPECT_EQ(bench.chip().state(), ChipState::tx);
  bench.wait(1ms);
  auto sent = bench.of(Kind::tx);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].time - rise, 130us);
  EXPECT_EQ(sent[0].rf_channel, 80);
  EXPECT_EQ(sent[0].address, (Bytes{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(sent[0].payload, (Bytes{0xAA, 0xBB}));
  // 130 us, then preamble, 5 address bytes and 2 payload bytes at 8 us each.
  const auto done = bench.of(Kind::state).back();
  EXPECT_EQ(done.state, ChipState::standby_1);
  // 1 + 5 + 2 bytes take 64 us, so the chip is back in standby 194 us after the rise. A CRC would
  // add to this, which is why it is off.
  EXPECT_EQ(done.time - rise, 130us + 8 * 8us);
  EXPECT_EQ(bench.read(kStatus), 0x2E);

  // CE held high: both payloads go, each after its own PLL settle, then standby-II.
  bench.command({0xA0, 1});
  bench.command({0xA0, 2});
  bench.ce(true);
  bench.wait(1ms);
  EXPECT_EQ(bench.of(Kind::tx).size(), 3U);
  EXPECT_EQ(bench.chip().state(), ChipState::standby_2);
  bench.command({0xA0, 3});  // a payload in standby-II starts TX again
  bench.wait(1ms);
  EXPECT_EQ(bench.of(Kind::tx).size(), 4U);
  bench.ce(false);
  bench.write(kConfig, 0x00);
  // The two payloads sent back to back under one high CE show as a single "tx" entry, since the
  // state does not change between them.
  EXPECT_EQ(bench.states(),
            (std::vector<std::string>{"standby-I", "tx", "standby-I", "tx", "standby-II", "tx",
                                      "standby-II", "standby-I", "power-down"}));
  EXPECT_TRUE(bench.violations().empty());
}

TEST(ChipModel, RetransmitsWithoutAnAcknowledgerAndRaisesMaxRt) {
  Bench bench;
  bench.write(kSetupRetr, 0x13);  // 500 us apart, 3 retries
  bench.write(kRfSetup, 0x06);    // 1 Mbps
  bench.write(kConfig, 0x0A);     // CRC forced on by EN_AA anyway: one byte
  bench.wait(2ms);
  bench.command({0xA0, 1, 2, 3, 4});
  bench.pulse();
  // Long enough for all attempts: four of them and their pauses need less than 3 ms.
  bench.wait(5ms);
  const auto sent = bench.of(Kind::tx);
  ASSERT_EQ(sent.size(), 4U);
  // Preamble, address, payload and one CRC byte: 11 bytes, 88 us. The 500 us pause starts when an
  // attempt ends, so two starts lie 588 us apart.
  const auto air_time = (1 + 5 + 4 + 1) * 8us;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].time - sent[i - 1].time, air_time + 500us) << "attempt " << i;
    EXPECT_EQ(sent[i].payload, sent[0].payload);
  }
  EXPECT_EQ(bench.read(kStatus), 0x1E);     // MAX_RT, not TX_DS
  EXPECT_EQ(bench.read(kObserveTx), 0x13);  // one packet lost, three retransmissions
  EXPECT_EQ(bench.read(kFifoStatus) & 0x10, 0) << "the payload stays in the FIFO";
  bench.write(kRfCh, 10);
  // Only the high half, the lost count, is cleared; the three retransmissions in the low half
  // stay.
  EXPECT_EQ(bench.read(kObserveTx), 0x03) << "writing RF_CH restarts the lost count";
  EXPECT_TRUE(bench.violations().empty());
}

struct ViolationCase {
  const char* name;
  std::function<void(Bench&)> act;
  std::string_view rule;
};

class TimingViolation : public testing::TestWithParam<ViolationCase> {};

// Comparing with a one-element list checks two things: the rule is reported once, and the actions
// break no other rule on the way.
TEST_P(TimingViolation, IsFlaggedOnce) {
  Bench bench;
  GetParam().act(bench);
  // Gives rules that depend on elapsed time, such as the limit on staying in TX, time to be
  // reported.
  bench.wait(10ms);
  EXPECT_EQ(bench.violations(), std::vector<std::string>{std::string(GetParam().rule)});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TimingViolation,
    testing::Values(ViolationCase{"CeTooSoonAfterPowerUp",
                                  [](Bench& b) {
                                    b.write(kConfig, 0x0A);
                                    b.wait(1ms);
                                    b.ce(true);
                                  },
                                  rule::power_up_settle},
                    ViolationCase{"ShortCePulse",
                                  [](Bench& b) {
                                    b.write(0x01, 0);
                                    b.power_up_tx();
                                    b.command({0xA0, 1});
                                    b.pulse(5us);
                                  },
                                  rule::ce_pulse_short},
                    ViolationCase{"CsnTooSoonAfterCe",
                                  [](Bench& b) {
                                    // The settle time is already waited here, so the command 2 us
                                    // after CE is the only thing to flag.
                                    b.power_up_tx();
                                    b.ce(true);
                                    b.wait(2us);
                                    b.command({kNop});
                                  },
                                  rule::csn_after_ce},
                    ViolationCase{"TooLongInTx",
                                  [](Bench& b) {
                                    b.write(kSetupRetr, 0xF1);  // 4 ms between two attempts
                                    b.power_up_tx();
                                    b.command({0xA0, 1});
                                    b.pulse();
                                  },
                                  rule::tx_too_long},
                    ViolationCase{"RegisterWriteInRx",
                                  [](Bench& b) {
                                    b.write(kConfig, 0x0B);
                                    b.wait(2ms);
                                    b.ce(true);
                                    // Well past the minimum between CE and a command, so only the
                                    // write itself breaks a rule.
                                    b.wait(1ms);
                                    b.write(kRfCh, 40);
                                    EXPECT_EQ(b.read(kRfCh), 2) << "the write is ignored";
                                  },
                                  rule::write_while_active},
                    ViolationCase{"TestRegisterWrite", [](Bench& b) { b.write(0x19, 1); },
                                  rule::test_register},
                    ViolationCase{"PayloadTooLong", [](Bench& b) { b.command(Bytes(34, 0xA0)); },
                                  rule::payload_too_long}),
    [](const testing::TestParamInfo<ViolationCase>& rule_case) { return rule_case.param.name; });

TEST(ChipModel, ReceivesFramesOnItsChannelIntoAThreeDeepFifo) {
  Bench bench;
  bench.write(kRxPwP0, 4);
  bench.write(kRfCh, 40);
  bench.write(kConfig, 0x03);
  bench.wait(2ms);
  // Scheduled from the moment the chip first listens.
  bench.chip().air_frame_after_first_rx(50us, 40, {0xEE});  // still settling: not heard
  bench.chip().air_frame_after_first_rx(1ms, 41, {0xDD});   // another channel
  // Frames arrive at 2, 4, 6 and 8 ms, each six bytes long and filled with its own number, so both
  // the cut to four bytes and the order can be checked.
  for (std::uint8_t i = 1; i <= 4; ++i) {
    bench.chip().air_frame_after_first_rx(i * 2ms, 40, {i, i, i, i, i, i});
  }
  // Starts the countdown of the scheduled frames; the 10 ms below cover the last one at 8 ms.
  bench.ce(true);
  bench.wait(10ms);
  const auto received = bench.of(Kind::rx);
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].payload, (Bytes{1, 1, 1, 1})) << "RX_PW_P0 bytes";
  const auto lost = bench.of(Kind::lost);
  // Only the fourth frame counts as lost. The one sent during settling and the one on channel 41
  // leave no such event.
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(lost[0].rule, "fifo-full");
  EXPECT_EQ(bench.command({kNop})[0], 0x40);
  // 0x10 is TX empty and 0x02 is RX full.
  EXPECT_EQ(bench.read(kFifoStatus), 0x12);
  EXPECT_EQ(bench.command({0x60, 0})[1], 4) << "R_RX_PL_WID";
  for (std::uint8_t i = 1; i <= 3; ++i) {
    // Payloads come out oldest first. The third read still answers 0x40, because STATUS goes out
    // before the FIFO runs empty.
    EXPECT_EQ(bench.command({0x61, 0, 0, 0, 0}), (Bytes{0x40, i, i, i, i}));
  }
  EXPECT_EQ(bench.command({kNop})[0], 0x4E) << "RX FIFO empty, RX_DR still set";
  EXPECT_TRUE(bench.violations().empty());
}

TEST(ChipModel, ResetBringsBackResetValuesAndPowersDown) {
  Bench bench;
  // Moves CONFIG, RF_CH and the TX FIFO away from their reset values first, so that the checks
  // below can tell a reset from a chip never touched.
  bench.power_up_tx();
  bench.write(kRfCh, 70);
  bench.command({0xA0, 1});
  bench.chip().reset(bench.now());
  EXPECT_EQ(bench.read(kConfig), 0x08);
  EXPECT_EQ(bench.read(kRfCh), 0x02);
  EXPECT_EQ(bench.read(kFifoStatus), 0x11);
  EXPECT_EQ(bench.chip().state(), ChipState::power_down);
  EXPECT_EQ(bench.of(Kind::reset).size(), 1U);
  EXPECT_EQ(bench.states().back(), "power-down");
}

TEST(ChipModel, NoChipAnswersWithTheLevelOfMiso) {
  const std::vector<std::pair<ChipKind, std::uint8_t>> levels{{ChipKind::zeros, 0x00},
                                                              {ChipKind::ones, 0xFF}};
  for (const auto& [kind, level] : levels) {
    Bench bench(kind);
    bench.write(kSetupAw, 0x01);
    // The level fills the whole answer, the STATUS byte included, and the write before it leaves
    // no trace.
    EXPECT_EQ(bench.command({kSetupAw, 0, 0}), Bytes(3, level));
    EXPECT_EQ(bench.command({kNop})[0], level);
  }
}

}  // namespace
}  // namespace zelk::emulator
