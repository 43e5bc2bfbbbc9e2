// The transceiver's protocol against the register-level chip model, in-process: the model sees
// every CSN frame and CE edge at the time a fake clock gives, and flags every rule broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/air/link_layer.h"
#include "radio/chip/registers.h"
#include "radio/chip/transceiver.h"
#include "test/emulator/chip_model.h"

namespace zelk::radio {
namespace {

using namespace std::chrono_literals;
using emulator::ChipEvent;
using emulator::ChipKind;
using emulator::ChipModel;
using Bytes = std::vector<std::uint8_t>;

// Time that only moves when the code sleeps or talks on the bus.
class FakeClock final : public Clock {
 public:
  time_point now() override { return now_; }
  // Taking the later of the two keeps time from running backwards: a deadline already past returns
  // at once and leaves the clock as it was.
  void sleep_until(time_point when) override { now_ = std::max(now_, when); }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  time_point now_{std::chrono::seconds(100)};
};

// The model behind the SpiBus and OutputLine interfaces, with a record of every request. The two
// interfaces are separate adapters: a class deriving from both takes a this-adjusting thunk that
// GCC 12's link-time optimiser fails on.
class EmulatedBoard {
 public:
  // The chip's event sink and the two adapters refer back to this object, so a board has to stay
  // where it was built; a copy would go on writing to the original's events.
  explicit EmulatedBoard(ChipKind kind)
      : chip([this](const ChipEvent& event) { events.push_back(event); }, kind),
        bus(*this),
        ce(*this) {}

  // One call is one host request, made of one or more CSN frames sent back to back. Each frame
  // goes through the model at the current time, then through tamper if one is set, then to the
  // caller, and the clock moves on before the next.
  Status transfer(std::span<const SpiTransfer> transfers) {
    // The last frame's command byte decides whether this request is a hop, and the short circuit
    // keeps hops from counting other traffic. Counting starts at 1, so reset_at_hop left at 0
    // never fires. The reset comes ahead of the request's first frame, so the channel and payload
    // writes reach a chip that has already lost its settings.
    if (transfers.back().tx[0] == command::w_tx_payload && ++hops == reset_at_hop) {
      chip.model.reset(clock.now());
    }
    std::vector<Bytes>& request = requests.emplace_back();
    for (const SpiTransfer& transfer : transfers) {
      std::vector<std::uint8_t> miso(transfer.tx.size());
      chip.model.transfer(transfer.tx, miso, clock.now());
      // The model has already acted on the frame, so tampering alters what the host reads and not
      // what the chip did.
      if (tamper) tamper(transfer.tx, miso);
      // rx may be shorter than tx, or empty when the caller wants no answer, and the copy is cut
      // to its length. It must not be longer, as miso has just one byte for each byte sent.
      std::copy_n(miso.begin(), transfer.rx.size(), transfer.rx.begin());
      request.emplace_back(transfer.tx.begin(), transfer.tx.end());
      // 8 MHz, and a gap between the CSN frames.
      clock.advance(std::chrono::nanoseconds(1000 * transfer.tx.size() / 8) + 1us);
    }
    return std::nullopt;
  }

  // Setting the line takes no fake time, so the CE edge and a reset forced by reset_on_ce_rise
  // carry the same timestamp, and the chip loses its settings at the very start of the pulse.
  Status set(bool high) {
    chip.model.set_ce(high, clock.now());
    if (high && reset_on_ce_rise) chip.model.reset(clock.now());
    return std::nullopt;
  }

  std::vector<ChipEvent> of_kind(ChipEvent::Kind kind) const {
    std::vector<ChipEvent> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [kind](const ChipEvent& event) { return event.kind == kind; });
    return found;
  }

  // Joined into one string so that a test comparing it with "" prints every broken rule when it
  // fails. An empty result means the model flagged nothing.
  std::string violations() const {
    std::string text;
    for (const ChipEvent& event : of_kind(ChipEvent::Kind::violation)) {
      text += event.rule + ": " + event.detail + "\n";
    }
    return text;
  }

  struct Chip {
    Chip(ChipModel::EventSink sink, ChipKind kind) : model(kind, std::move(sink)) {}
    ChipModel model;
  };
  class Bus final : public SpiBus {
   public:
    explicit Bus(EmulatedBoard& board) : board_(board) {}
    Status transfer(std::span<const SpiTransfer> transfers) override {
      return board_.transfer(transfers);
    }

   private:
    EmulatedBoard& board_;
  };
  class Line final : public OutputLine {
   public:
    explicit Line(EmulatedBoard& board) : board_(board) {}
    Status set(bool high) override { return board_.set(high); }

   private:
    EmulatedBoard& board_;
  };

  FakeClock clock;
  // Declared before chip because the chip's sink appends here: members are built in this order, so
  // the list exists before the model can report anything.
  std::vector<ChipEvent> events;
  Chip chip;
  // Host-to-chip bytes, grouped by request and then by CSN frame, so requests[i][j][0] is the
  // command byte of frame j in request i.
  std::vector<std::vector<Bytes>> requests;
  // Changes what the chip answered, to stand for a fault between chip and host.
  std::function<void(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso)> tamper;
  // Applies to each rise of CE while it is set, so a chip that was just set up again is reset
  // again too.
  bool reset_on_ce_rise = false;
  // A brown-out just before that hop's request (counted from 1).
  int reset_at_hop = 0;
  // Runs on for the board's whole life, so reset_at_hop has to include the hops sent before it was
  // set.
  int hops = 0;
  Bus bus;
  Line ce;
};

// The board comes first because the radio is built on its bus, CE line and clock. Members are
// destroyed in reverse order, so the radio goes before the things it talks through.
struct Rig {
  explicit Rig(ChipKind kind) : board(kind), radio(board.bus, board.ce, board.clock) {}
  ChipModel& chip() { return board.chip.model; }

  EmulatedBoard board;
  Transceiver radio;
};

// EXPECT is used because an ASSERT macro needs a function that returns void. The text after << is
// evaluated on failure alone, so error() is not asked of a successful open.
Rig& opened(Rig& rig) {
  const Expected<ChipInfo> info = rig.radio.open();
  EXPECT_TRUE(info) << info.error().message;
  return rig;
}

// The switch has no default, which lets compiler warnings point out an enumerator added later. The
// final return covers values outside the enum.
const char* kind_name(ChipKind kind) {
  switch (kind) {
    case ChipKind::plus:
      return "plus";
    case ChipKind::classic:
      return "classic";
    case ChipKind::zeros:
      return "zeros";
    case ChipKind::ones:
      return "ones";
  }
  return "?";
}

// Two of the models answer as a working chip and two as a data line stuck low or high. An empty
// info in the table means that open() must fail.
TEST(TransceiverOpen, ProbesTheChipAndTellsItsGeneration) {
  struct Case {
    ChipKind kind;
    std::optional<ChipInfo> info;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {ChipKind::plus, ChipInfo{Generation::Plus, true}, ""},
      {ChipKind::classic, ChipInfo{Generation::Classic, false}, ""},
      {ChipKind::zeros, std::nullopt, "every byte read 0x00"},
      {ChipKind::ones, std::nullopt, "every byte read 0xFF"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(kind_name(test.kind));
    Rig rig(test.kind);
    const Expected<ChipInfo> info = rig.radio.open();
    if (test.info) {
      // Has to be an ASSERT: the next line dereferences info.
      ASSERT_TRUE(info) << info.error().message;
      EXPECT_EQ(*info, *test.info);
      // The older chip was activated, the probe's values undone, and the chip left powered down.
      EXPECT_TRUE(rig.chip().features_active());
      EXPECT_EQ(rig.chip().register_value(0x03), 0x03);
      EXPECT_EQ(rig.chip().register_value(0x1D), 0x00);
      EXPECT_EQ(rig.chip().state(), emulator::ChipState::power_down);
      EXPECT_EQ(rig.board.violations(), "");
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().code, ErrorCode::NoTransceiver);
      // Both stuck levels must give the same list of things to check; message_part is what tells
      // the user which level was read.
      for (const char* part :
           {test.message_part.c_str(), "MISO", "MOSI", "SCK", "CSN", "3.3 V", "capacitor"}) {
        EXPECT_NE(info.error().message.find(part), std::string::npos)
            << part << " in: " << info.error().message;
      }
    }
  }
}

// The first open() leaves the features unlocked and nothing resets the chip in between. The second
// Transceiver shares the board but none of the first one's state, so it meets an older chip whose
// features already answer and must still report Classic.
TEST(TransceiverOpen, TellsAnOlderChipActivatedByAnEarlierRunByItsMissing250kbps) {
  Rig rig(ChipKind::classic);
  ASSERT_TRUE(rig.radio.open());
  Transceiver again(rig.board.bus, rig.board.ce, rig.board.clock);
  const Expected<ChipInfo> info = again.open();
  ASSERT_TRUE(info);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(*info, (ChipInfo{Generation::Classic, false}));
  // The second open() must also leave the features on, not just recognise the chip.
  EXPECT_TRUE(rig.chip().features_active());
}

// Each entry moves a different group of settings away from the defaults, so that a field written
// to the wrong register or bit shows up when the chip is read back.
std::vector<std::pair<std::string, RadioConfig>> sample_configs() {
  std::vector<std::pair<std::string, RadioConfig>> configs;
  configs.emplace_back("defaults", RadioConfig{});
  configs.emplace_back("ble", ble_config());
  RadioConfig fast;
  fast.set_data_rate(DataRate::Mbps2);
  fast.set_crc_length(CrcLength::Bit8);
  fast.set_pa_level(PaLevel::Low);
  fast.set_lna_enable(false);
  // The highest channel that the configuration and the transceiver accept.
  fast.set_channel(125);
  fast.set_auto_retries(15, 2);
  fast.set_ack_payloads(true);  // also sets acknowledgement on pipes 6 and 7, which are dropped
  fast.set_ask_no_ack(true);
  fast.set_rx_dr(false);
  // Two event flags are off while tx_ds stays on, so a mix-up between the three bits cannot pass
  // unnoticed.
  fast.set_tx_df(false);
  configs.emplace_back("2 Mbps, ack payloads", fast);
  RadioConfig short_addresses;
  short_addresses.set_address_length(3);
  const Bytes address{0x11, 0x22, 0x33};
  short_addresses.set_tx_address(address);
  short_addresses.set_rx_address(0, address);
  const Bytes pipe3{0x99};
  short_addresses.set_rx_address(3, pipe3);
  // Pipe 3 stays open with just its first byte of its own. It still borrows the rest from the
  // closed pipe 1, so its three bytes should read back as 0x99, 0xC2, 0xC2.
  short_addresses.close_rx_pipe(1);
  short_addresses.set_payload_length(7);
  // Goes together with the disabled CRC: the chip keeps its CRC on for as long as a pipe has
  // acknowledgement enabled.
  short_addresses.set_auto_ack(0);
  short_addresses.set_crc_length(CrcLength::Disabled);
  configs.emplace_back("3-byte addresses, no CRC", short_addresses);
  return configs;
}

// The settings a configuration gives the chip, compared through the accessors.
void expect_same_settings(RadioConfig read, RadioConfig wanted) {
  EXPECT_EQ(read.channel(), wanted.channel());
  EXPECT_EQ(read.payload_length(), wanted.payload_length());
  EXPECT_EQ(read.address_length(), wanted.address_length());
  EXPECT_EQ(read.crc_length(), wanted.crc_length());
  EXPECT_EQ(read.pa_level(), wanted.pa_level());
  EXPECT_EQ(read.lna_enable(), wanted.lna_enable());
  EXPECT_EQ(read.data_rate(), wanted.data_rate());
  // The chip has six pipes and the configuration has eight. With ack payloads the wanted mask is
  // 0xFF, and 0xFF & 0x3F = 0x3F is what can come back.
  EXPECT_EQ(read.auto_ack(), wanted.auto_ack() & 0x3F);
  EXPECT_EQ(read.auto_retry_delay(), wanted.auto_retry_delay());
  EXPECT_EQ(read.auto_retry_count(), wanted.auto_retry_count());
  EXPECT_EQ(read.dynamic_payloads(), wanted.dynamic_payloads());
  EXPECT_EQ(read.ack_payloads(), wanted.ack_payloads());
  EXPECT_EQ(read.ask_no_ack(), wanted.ask_no_ack());
  EXPECT_EQ(read.rx_dr(), wanted.rx_dr());
  EXPECT_EQ(read.tx_ds(), wanted.tx_ds());
  EXPECT_EQ(read.tx_df(), wanted.tx_df());
  // Just the leading bytes that the address width covers are compared. At width 3 the last two
  // stored bytes play no part on the chip, so a difference there would mean nothing.
  const auto width = static_cast<std::ptrdiff_t>(wanted.address_length());
  const auto leading = [width](const Address& address) {
    return Bytes(address.begin(), address.begin() + width);
  };
  EXPECT_EQ(leading(read.tx_address()), leading(wanted.tx_address()));
  for (std::uint8_t pipe = 0; pipe < 6; ++pipe) {
    SCOPED_TRACE("pipe " + std::to_string(pipe));
    EXPECT_EQ(read.is_rx_pipe_enabled(pipe), wanted.is_rx_pipe_enabled(pipe));
    EXPECT_EQ(leading(read.get_rx_address(pipe)), leading(wanted.get_rx_address(pipe)));
  }
}

// A fresh rig for each pair of chip and configuration keeps registers from one case from hiding a
// missing write in the next. The result is checked three ways: through the accessors, as a
// register image, and in the model's own registers.
TEST(TransceiverConfigure, ReadsBackWhatItWrote) {
  for (const ChipKind kind : {ChipKind::plus, ChipKind::classic}) {
    for (const auto& [name, config] : sample_configs()) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ", " + name);
      Rig rig(kind);
      opened(rig);
      ASSERT_EQ(rig.radio.configure(config), std::nullopt);
      const Expected<RadioConfig> read = rig.radio.read_config();
      ASSERT_TRUE(read);
      expect_same_settings(*read, config);
      // The image depends on which chip was found, so open() must have succeeded before chip() is
      // dereferenced.
      const Expected<RegisterImage> image = register_image(config, *rig.radio.chip());
      ASSERT_TRUE(image);
      // The two configurations may differ where the chip has no room, such as acknowledgement
      // masks of 0xFF and 0x3F, but they must still encode to the same registers.
      EXPECT_EQ(*register_image(*read, *rig.radio.chip()), *image);
      // The chip itself holds the bytes, and as many address bytes as the width says.
      EXPECT_EQ(rig.chip().register_value(0x06), image->rf_setup);
      EXPECT_EQ(rig.chip().register_bytes(0x10),
                Bytes(image->tx_addr.begin(), image->tx_addr.begin() + config.address_length()));
      EXPECT_EQ(rig.board.violations(), "");
    }
  }
}

// The counterpart of the refusals below: the same rate that fails on the classic chip is written
// and read back here. The list of rates is compared in order, with 250 kbps last.
TEST(TransceiverConfigure, Takes250kbpsOnTheNewerChip) {
  Rig rig(ChipKind::plus);
  opened(rig);
  RadioConfig slow;
  slow.set_data_rate(DataRate::Kbps250);
  ASSERT_EQ(rig.radio.configure(slow), std::nullopt);
  EXPECT_EQ(rig.radio.read_config()->data_rate(), DataRate::Kbps250);
  EXPECT_EQ(data_rates(*rig.radio.chip()),
            (std::vector<DataRate>{DataRate::Mbps1, DataRate::Mbps2, DataRate::Kbps250}));
}

// RadioConfig stores these values without complaint, so register_image() is where they are held
// against the real chip. Each case changes one setting from the defaults, and the error must name
// that setting.
TEST(RegisterImage, RefusesWhatTheChipLacksNamingTheSetting) {
  struct Case {
    std::string name;
    std::function<void(RadioConfig&)> change;
    ChipInfo chip;
    std::string message_part;
  };
  // Two of the lambdas capture this by reference, so it has to outlive the table.
  const Bytes one{0x42};
  const ChipInfo plus{Generation::Plus, true};
  const ChipInfo classic{Generation::Classic, false};
  const std::vector<Case> cases{
      {"pipe 6", [&](RadioConfig& c) { c.set_rx_address(6, one); }, plus, "pipe 6"},
      {"pipe 7", [&](RadioConfig& c) { c.set_rx_address(7, one); }, plus, "pipe 7"},
      {"width 2", [](RadioConfig& c) { c.set_address_length(2); }, plus, "address width of 2"},
      {"payload 33", [](RadioConfig& c) { c.set_payload_length(33); }, plus,
       "payload length of 33"},
      {"250 kbps", [](RadioConfig& c) { c.set_data_rate(DataRate::Kbps250); }, classic, "250 kbps"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RadioConfig config;
    test.change(config);
    const Expected<RegisterImage> image = register_image(config, test.chip);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, ErrorCode::Unsupported);
    EXPECT_NE(image.error().message.find(test.message_part), std::string::npos)
        << image.error().message;
  }
  // Through the transceiver nothing is written.
  Rig rig(ChipKind::classic);
  opened(rig);
  // Opening has already used the bus, so the check compares against a count taken now and not
  // against zero.
  const std::size_t before = rig.board.requests.size();
  RadioConfig slow;
  slow.set_data_rate(DataRate::Kbps250);
  const Status refused = rig.radio.configure(slow);
  // A Status holds a value when something went wrong, so ASSERT_TRUE demands the refusal here,
  // while success elsewhere is std::nullopt.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::Unsupported);
  EXPECT_EQ(rig.board.requests.size(), before);
}

// The fault is put in after opened(), so the probe sees a newer chip and configure() goes on to
// write 250 kbps. On a chip known as classic the rate would be refused before a register was
// touched.
TEST(TransceiverConfigure, NamesTheRegisterThatReadsBackOtherwise) {
  Rig rig(ChipKind::plus);
  opened(rig);
  // A chip that loses RF_DR_LOW, as the older one does.
  rig.board.tamper = [](std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso) {
    // Byte 0 of an answer is STATUS and the register's value follows it. Clearing bit 5 turns the
    // 0x26 that was written into 0x06: the 250 kbps bit 0x20 is lost and the power level bits 0x06
    // stay.
    if (mosi[0] == read_command(Register::RfSetup) && miso.size() > 1) miso[1] &= 0xDF;
  };
  RadioConfig slow;
  slow.set_data_rate(DataRate::Kbps250);
  slow.set_lna_enable(false);
  const Status mismatch = rig.radio.configure(slow);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->message, "RF_SETUP: wrote 0x26, read 0x06");
}

// Advertising packets carry their own CRC and get no acknowledgement, so both images turn off the
// chip's CRC, its acknowledgement and, for sending, its retries.
TEST(BleImages, HoldTheAdvertisingSettings) {
  const RegisterImage receive = ble_receive_image();
  EXPECT_EQ(receive.config & config_bits::prim_rx, config_bits::prim_rx);
  // The image also leaves the chip powered down; loading it does not start reception.
  EXPECT_EQ(receive.config & (config_bits::en_crc | config_bits::pwr_up), 0);
  EXPECT_EQ(receive.en_aa, 0);
  EXPECT_EQ(receive.en_rxaddr, 0x01);
  // The register holds the width minus two, so 0x02 means four bytes, the size of the access
  // address.
  EXPECT_EQ(receive.setup_aw, 0x02);
  EXPECT_EQ(receive.rx_pw[0], 32);
  const auto access = ble::air::radio_address(ble::air::kAdvertisingAccessAddress);
  // Compares as many bytes as the access address has, so what follows them in the register image
  // is left open.
  EXPECT_TRUE(std::equal(access.begin(), access.end(), receive.rx_addr_p0.begin()));

  const RegisterImage transmit = ble_transmit_image(20);
  EXPECT_EQ(transmit.config & (config_bits::prim_rx | config_bits::en_crc), 0);
  EXPECT_EQ(transmit.en_aa, 0);
  EXPECT_EQ(transmit.setup_retr, 0);
  EXPECT_TRUE(std::equal(access.begin(), access.end(), transmit.tx_addr.begin()));
  EXPECT_EQ(config_from_image(transmit).payload_length(), 20);
}

TEST(StatusDecoding, ReadsFlagsPipeAndFifoStates) {
  // 0x0E has no event flag set, and its pipe bits 3 to 1 are 111, which means that the receive
  // FIFO is empty.
  EXPECT_EQ(decode_status(0x0E), (StatusFlags{false, false, false, std::nullopt, false}));
  // The byte is 0x75: 0x70 sets the three event flags, 2 << 1 names pipe 2 and bit 0 says that the
  // transmit FIFO is full.
  EXPECT_EQ(decode_status(0x70 | (2 << 1) | 1), (StatusFlags{true, true, true, 2, true}));
  // Pipe 0 is a real answer and must not be confused with having no pipe.
  EXPECT_EQ(decode_status(0x00).rx_pipe, 0);
  EXPECT_EQ(decode_status(0x0C).rx_pipe, std::nullopt);  // 110: not used by the chip
  struct Case {
    std::uint8_t byte;
    FifoStatus decoded;
  };
  // The transmit state comes first in FifoStatus and Occupied stands for neither full nor empty.
  // In 0x42, bit 6 is the reuse flag and bit 1 says the receive FIFO is full; neither transmit bit
  // is set, so that side is Occupied.
  for (const Case& test : std::vector<Case>{
           {0x11, {FifoState::Empty, FifoState::Empty, false}},
           {0x20, {FifoState::Full, FifoState::Occupied, false}},
           {0x42, {FifoState::Occupied, FifoState::Full, true}},
       }) {
    // Converted to int because a std::uint8_t would be printed as a character.
    EXPECT_EQ(decode_fifo_status(test.byte), test.decoded) << int{test.byte};
  }
}

TEST(TransceiverStatus, ReadsTheChipsRegisters) {
  Rig rig(ChipKind::plus);
  opened(rig);
  EXPECT_EQ(*rig.radio.status(), decode_status(0x0E));
  EXPECT_EQ(*rig.radio.fifo_status(), (FifoStatus{FifoState::Empty, FifoState::Empty, false}));
}

// Consecutive values make a shifted or shortened payload visible, and the first byte tells one
// payload from another. Values would wrap after 255.
Bytes pattern(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(TransceiverSend, OneHopIsOneRequestThenACePulse) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.configure(ble_transmit_image()), std::nullopt);
  const Bytes payload = pattern(32, 1);
  ASSERT_EQ(rig.radio.send(payload, 80), std::nullopt);

  // The earlier requests belong to open() and configure(), so the search goes for the first one
  // that ends in a payload write.
  const auto hop = std::find_if(rig.board.requests.begin(), rig.board.requests.end(),
                                [](const std::vector<Bytes>& request) {
                                  return request.back().front() == command::w_tx_payload;
                                });
  ASSERT_NE(hop, rig.board.requests.end());
  Bytes written{command::w_tx_payload};
  written.insert(written.end(), payload.begin(), payload.end());
  // The order matters: the channel is set, the three event flags are cleared by writing ones to
  // them, the transmit FIFO is flushed, and the payload comes last. A TX_DS seen afterwards
  // therefore belongs to this payload, with no older one queued ahead of it.
  EXPECT_EQ(*hop, (std::vector<Bytes>{{0x25, 80}, {0x27, 0x70}, {0xE1}, written}));
  // After it, only STATUS reads (NOP) until TX_DS.
  for (auto after = hop + 1; after != rig.board.requests.end(); ++after) {
    EXPECT_EQ(*after, (std::vector<Bytes>{{command::nop}}));
  }
  const std::vector<ChipEvent> sent = rig.board.of_kind(ChipEvent::Kind::tx);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].rf_channel, 80);
  EXPECT_EQ(sent[0].payload, payload);
  // The advertising access address 0x8E89BED6 as the chip needs it: the bits of each byte are
  // reversed because the chip sends the highest bit first, so 0x8E becomes 0x71 and 0xD6 becomes
  // 0x6B.
  EXPECT_EQ(sent[0].address, Bytes({0x71, 0x91, 0x7D, 0x6B}));
  EXPECT_EQ(rig.board.violations(), "");
}

// The limits are 1 to 32 bytes and channels up to 125. Nothing has been configured here, and the
// arguments alone must be enough for the refusal.
TEST(TransceiverSend, RefusesPayloadsAndChannelsTheChipCannotSend) {
  Rig rig(ChipKind::plus);
  opened(rig);
  EXPECT_EQ(rig.radio.send({}, 2)->code, ErrorCode::InvalidArg);
  EXPECT_EQ(rig.radio.send(pattern(33, 0), 2)->code, ErrorCode::InvalidArg);
  EXPECT_EQ(rig.radio.send(pattern(8, 0), 126)->code, ErrorCode::InvalidArg);
}

// RF channels count in MHz from 2400, so 2, 26 and 80 are the advertising channels at 2402, 2426
// and 2480 MHz. The three frames share one payload, and its first byte marks the event.
std::vector<Frame> advertising_event(std::uint8_t tag) {
  return {{2, pattern(20, tag)}, {26, pattern(20, tag)}, {80, pattern(20, tag)}};
}

TEST(TransceiverSend, SendsAnEventsFramesInOrderWithinTenMilliseconds) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.configure(ble_transmit_image()), std::nullopt);
  const std::vector<Frame> frames = advertising_event(7);
  ASSERT_EQ(rig.radio.send_event(frames), std::nullopt);
  const std::vector<ChipEvent> sent = rig.board.of_kind(ChipEvent::Kind::tx);
  ASSERT_EQ(sent.size(), 3U);
  for (std::size_t index = 0; index < sent.size(); ++index) {
    EXPECT_EQ(sent[index].rf_channel, frames[index].rf_channel);
    EXPECT_EQ(sent[index].payload, frames[index].payload);
    if (index > 0) {
      // Measured between starts of neighbouring frames, which is why the first frame is skipped.
      EXPECT_LT(sent[index].time - sent[index - 1].time, 10ms);
    }
  }
  EXPECT_EQ(rig.board.violations(), "");
}

TEST(TransceiverSend, TimesOutWhenTxDsNeverComes) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.configure(ble_transmit_image()), std::nullopt);
  ASSERT_EQ(rig.radio.send(pattern(10, 0), 2), std::nullopt);  // powered up and settled
  // The chip sends, but the host never sees TX_DS.
  rig.board.tamper = [](std::span<const std::uint8_t>, std::span<std::uint8_t> miso) {
    // STATUS arrives as the first byte of every SPI frame, so masking byte 0 hides the flag
    // whichever command the host uses to poll.
    if (!miso.empty()) miso[0] &= static_cast<std::uint8_t>(~status_bits::tx_ds);
  };
  const auto start = rig.board.clock.now();
  const Status failed = rig.radio.send(pattern(10, 0), 2);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::TransmitTimeout);
  EXPECT_NE(failed->message.find("capacitor"), std::string::npos) << failed->message;
  // The deadline, then one packet's time for a packet still on the air, then the answer.
  EXPECT_LT(rig.board.clock.now() - start, 4ms);
  // The chip kept its settings, so this timeout must not be taken for a reset and answered with a
  // new setup.
  EXPECT_EQ(rig.radio.recoveries(), 0U);
  EXPECT_EQ(rig.board.violations(), "");
}

TEST(TransceiverSend, LooksOnceMoreAfterTheDeadlineBeforeWritingAnything) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.configure(ble_transmit_image()), std::nullopt);
  ASSERT_EQ(rig.radio.send(pattern(10, 0), 2), std::nullopt);  // powered up and settled
  // TX_DS shows only after the deadline has passed, as for a thread that woke late.
  const auto start = rig.board.clock.now();
  rig.board.tamper = [&rig, start](std::span<const std::uint8_t>, std::span<std::uint8_t> miso) {
    // The flag stays hidden for the first 2.5 ms of the send. A send that gave up at its deadline
    // without reading STATUS again would report a timeout for a packet that did go out.
    if (!miso.empty() && rig.board.clock.now() - start < 2500us) {
      miso[0] &= static_cast<std::uint8_t>(~status_bits::tx_ds);
    }
  };
  EXPECT_EQ(rig.radio.send(pattern(10, 0), 2), std::nullopt);
  EXPECT_EQ(rig.radio.recoveries(), 0U);
  EXPECT_EQ(rig.board.violations(), "");
}

// The first event uses hops 1 to 3 and the second begins at 4, so hop 5 is the second event's
// middle frame. That frame has to be sent again after the chip is set up, and the caller sees a
// successful event.
TEST(TransceiverSend, SetsUpAChipThatWasResetAndGoesOn) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.configure(ble_transmit_image()), std::nullopt);
  ASSERT_EQ(rig.radio.send_event(advertising_event(1)), std::nullopt);
  // The chip resets between the second event's first and second frames.
  rig.board.reset_at_hop = 5;
  const std::vector<Frame> second = advertising_event(2);
  ASSERT_EQ(rig.radio.send_event(second), std::nullopt);
  EXPECT_EQ(rig.radio.recoveries(), 1U);
  const std::vector<ChipEvent> sent = rig.board.of_kind(ChipEvent::Kind::tx);
  // Three frames for each event: the hop that hit the reset put nothing on the air, and its repeat
  // did so once.
  ASSERT_EQ(sent.size(), 6U);
  for (std::size_t index = 3; index < 6; ++index) {
    EXPECT_EQ(sent[index].rf_channel, second[index - 3].rf_channel);
    EXPECT_EQ(sent[index].payload, second[index - 3].payload);
    EXPECT_EQ(sent[index].address, Bytes({0x71, 0x91, 0x7D, 0x6B}));
    EXPECT_LT(sent[index].time - sent[index - 1].time, 10ms);
  }
  EXPECT_EQ(rig.board.violations(), "");

  // A chip that resets again straight after being set up is an error.
  rig.board.reset_on_ce_rise = true;
  const Status failed = rig.radio.send_event(advertising_event(3));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::TransmitTimeout);
  // One more recovery was tried before the error came back, so the count goes from 1 to 2 and the
  // retrying ends there.
  EXPECT_EQ(rig.radio.recoveries(), 2U);
}

TEST(AdvertisingSchedule, KeepsDeadlinesAbsoluteAndRestartsWhenFarBehind) {
  AdvertisingSchedule schedule(100ms, 42);
  const Clock::time_point start{std::chrono::seconds(5)};
  EXPECT_EQ(schedule.first(start), start);
  // The first event ran 30 ms late: the second is still planned from the first's planned start.
  const Clock::time_point second = schedule.next(start + 30ms);
  // Planning from the actual time would give start + 130 ms plus the delay, and lateness would add
  // up from event to event.
  EXPECT_EQ(second, start + 100ms + schedule.last_delay());
  // Held up for seconds: start again from now.
  const Clock::time_point late = second + 3s;
  // The planned time is long past, so the answer is the present moment; the missed events are not
  // made up in a burst.
  EXPECT_EQ(schedule.next(late), late);
}

TEST(RunAdvertising, SpacesEventsByIntervalPlusARandomDelayAndRotatesFrameSets) {
  Rig rig(ChipKind::plus);
  opened(rig);
  const std::vector<std::vector<Frame>> sets{advertising_event(1), advertising_event(100)};
  std::atomic<bool> stop{false};
  constexpr std::uint64_t event_count = 400;
  AdvertisingCallbacks callbacks;
  std::uint64_t reported = 0;
  // The callback gets the running total of events and is called on the thread that runs the loop,
  // so setting stop here ends the run after exactly event_count events.
  callbacks.on_event = [&](std::uint64_t events) {
    reported = events;
    if (events == event_count) stop = true;
  };
  const Status result =
      run_advertising(rig.radio, sets, AdvertisingOptions{100ms, 7}, stop, callbacks);
  ASSERT_EQ(result, std::nullopt) << result->message;
  EXPECT_EQ(reported, event_count);
  EXPECT_EQ(rig.chip().state(), emulator::ChipState::power_down);
  EXPECT_EQ(rig.board.violations(), "");

  const std::vector<ChipEvent> sent = rig.board.of_kind(ChipEvent::Kind::tx);
  // The index arithmetic below relies on this: with three frames for each event, event 2 starts at
  // sent[6].
  ASSERT_EQ(sent.size(), 3 * event_count);
  std::vector<double> delays_ms;
  for (std::size_t event = 0; event < event_count; ++event) {
    const ChipEvent& first = sent[3 * event];
    EXPECT_EQ(first.rf_channel, 2);
    EXPECT_EQ(first.payload, sets[event % 2][0].payload) << "event " << event;
    if (event == 0) continue;
    // From one event's first frame to the next one's. A gap of 104.2 ms means a random delay of
    // 4.2 ms.
    const auto gap = first.time - sent[3 * (event - 1)].time;
    delays_ms.push_back(std::chrono::duration<double, std::milli>(gap - 100ms).count());
  }
  // Every delay within 0 to 10 ms (allowing for the polling's granularity), spread over it.
  const auto [low, high] = std::minmax_element(delays_ms.begin(), delays_ms.end());
  EXPECT_GE(*low, -0.2);
  EXPECT_LE(*high, 10.2);
  EXPECT_LT(*low, 1.0);
  EXPECT_GT(*high, 9.0);
  const double mean = std::accumulate(delays_ms.begin(), delays_ms.end(), 0.0) /
                      static_cast<double>(delays_ms.size());
  // An even spread over 0 to 10 ms has a mean of 5 and a deviation of about 2.9. Over 399 delays
  // the mean's error is about 0.15, so 0.6 leaves four times that.
  EXPECT_NEAR(mean, 5.0, 0.6);
  const auto below_half =
      std::count_if(delays_ms.begin(), delays_ms.end(), [](double delay) { return delay < 5.0; });
  EXPECT_NEAR(static_cast<double>(below_half) / static_cast<double>(delays_ms.size()), 0.5, 0.1);
}

// The stop flag goes up after the first event, so exactly its three frames are sent. An interval
// of 20 ms is accepted and 19 ms is refused.
TEST(RunAdvertising, FinishesTheCurrentEventWhenStoppedAndRefusesShortIntervals) {
  Rig rig(ChipKind::plus);
  opened(rig);
  const std::vector<std::vector<Frame>> sets{advertising_event(1)};
  std::atomic<bool> stop{false};
  AdvertisingCallbacks callbacks;
  callbacks.on_event = [&](std::uint64_t) { stop = true; };
  ASSERT_EQ(run_advertising(rig.radio, sets, AdvertisingOptions{20ms, 1}, stop, callbacks),
            std::nullopt);
  EXPECT_EQ(rig.board.of_kind(ChipEvent::Kind::tx).size(), 3U);

  // Cleared so that the refusal below comes from the interval and not from a run that was already
  // told to stop.
  stop = false;
  const Status refused = run_advertising(rig.radio, sets, AdvertisingOptions{19ms, 1}, stop);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::InvalidArg);
}

// With a reset at each CE rise, setting the chip up again cannot help, so the loop has to end and
// hand back the error.
TEST(RunAdvertising, EndsWithTheErrorAndPowersDown) {
  Rig rig(ChipKind::plus);
  opened(rig);
  rig.board.reset_on_ce_rise = true;
  const std::vector<std::vector<Frame>> sets{advertising_event(1)};
  std::atomic<bool> stop{false};
  const Status failed = run_advertising(rig.radio, sets, AdvertisingOptions{}, stop);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::TransmitTimeout);
  EXPECT_EQ(rig.chip().state(), emulator::ChipState::power_down);
}

// Times count from the moment the chip first listens. The reset is made from the callback for the
// second frame, at about 40 ms, which leaves some 360 ms to notice it and set the chip up again
// before the third.
TEST(TransceiverReceive, ReadsEveryFrameOnItsChannelAndRecoversFromAReset) {
  Rig rig(ChipKind::plus);
  opened(rig);
  const Bytes first = pattern(32, 10);
  const Bytes second = pattern(32, 50);
  const Bytes third = pattern(32, 90);
  rig.chip().air_frame_after_first_rx(2ms, 26, first);
  rig.chip().air_frame_after_first_rx(3ms, 80, pattern(32, 0));  // another channel
  rig.chip().air_frame_after_first_rx(40ms, 26, second);
  rig.chip().air_frame_after_first_rx(400ms, 26, third);
  std::vector<ReceivedPayload> received;
  std::atomic<bool> stop{false};
  bool reset_done = false;
  ReceiveOptions options;
  options.rf_channel = 26;
  const Status result = run_receiving(rig.radio, options, stop, [&](const ReceivedPayload& got) {
    received.push_back(got);
    if (received.size() == 2 && !reset_done) {
      reset_done = true;
      rig.chip().reset(rig.board.clock.now());
    }
    if (received.size() == 3) stop = true;
  });
  ASSERT_EQ(result, std::nullopt) << result->message;
  ASSERT_EQ(received.size(), 3U);
  for (const auto& [got, wanted] : {std::pair{received[0], first}, std::pair{received[1], second},
                                    std::pair{received[2], third}}) {
    EXPECT_EQ(Bytes(got.bytes.begin(), got.bytes.end()), wanted);
    EXPECT_EQ(got.rf_channel, 26);
    EXPECT_EQ(got.pipe, 0);
  }
  EXPECT_EQ(rig.radio.recoveries(), 1U);
  EXPECT_EQ(rig.chip().state(), emulator::ChipState::power_down);
  EXPECT_EQ(rig.board.of_kind(ChipEvent::Kind::lost).size(), 0U);
  EXPECT_EQ(rig.board.violations(), "");
}

TEST(TransceiverReceive, DrainsAFullFifoInOnePoll) {
  Rig rig(ChipKind::plus);
  opened(rig);
  ASSERT_EQ(rig.radio.start_receiving(2), std::nullopt);
  // The receive FIFO holds three payloads. A frame of 1 preamble, 4 address and 32 payload bytes
  // lasts 37 * 8 = 296 us at 1 Mbps, so a spacing of 400 us keeps them apart.
  for (std::uint8_t n = 0; n < 3; ++n) {
    rig.chip().air_frame(rig.board.clock.now() + 1ms + n * 400us, 2, pattern(32, n));
  }
  // Time jumps past the three frames with no poll in between, so they wait in the FIFO together.
  rig.board.clock.advance(5ms);
  std::vector<ReceivedPayload> received;
  ASSERT_EQ(rig.radio.poll_received(received), std::nullopt);
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[2].bytes[0], 2);
  // Sending is refused until stop_receiving() has been called.
  EXPECT_EQ(rig.radio.send(pattern(4, 0), 2)->code, ErrorCode::Busy);
  ASSERT_EQ(rig.radio.stop_receiving(), std::nullopt);
  EXPECT_EQ(rig.board.violations(), "");
}

}  // namespace
}  // namespace zelk::radio
