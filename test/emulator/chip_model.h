// A register-level model of the 2.4 GHz transceiver, for tests: its registers with their reset
// values, its SPI command set, its FIFOs and its states, driven by CSN frames and CE edges at
// times the caller passes in. It does no I/O and reads no clock, so a test can run it in-process
// over a fake clock, and the preload library runs it behind fake device nodes over the real one.
//
// What it sees happen (packets on the air, frames received or lost, state changes, and every
// timing or command rule the driver broke) goes to the event sink.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::emulator {

// Which chip answers on the bus.
enum class ChipKind {
  plus,     // the newer generation: 250 kbps, FEATURE and the feature commands always there
  classic,  // the older one: no 250 kbps; FEATURE, DYNPD and the feature commands need ACTIVATE
  zeros,    // no chip, MISO pulled down: every byte reads 0x00
  ones,     // no chip, MISO floating high: every byte reads 0xFF
};

// Parses "plus", "classic", "zeros" or "ones".
std::optional<ChipKind> parse_chip_kind(std::string_view name);

enum class ChipState { power_down, standby_1, standby_2, tx, rx };

// "power-down", "standby-I", "standby-II", "tx", "rx".
std::string_view state_name(ChipState state);

// The chip's documented timings.
namespace timing {
using namespace std::chrono_literals;
inline constexpr std::chrono::nanoseconds power_up_settle = 1500us;
inline constexpr std::chrono::nanoseconds mode_settle = 130us;  // standby to TX or RX, PLL lock
inline constexpr std::chrono::nanoseconds min_ce_pulse = 10us;
inline constexpr std::chrono::nanoseconds ce_to_csn = 4us;
inline constexpr std::chrono::nanoseconds max_tx_time = 4ms;
}  // namespace timing

// The short names of the rules that a violation event names.
namespace rule {
inline constexpr std::string_view power_up_settle =
    "power-up-settle";  // CE high < 1.5 ms after PWR_UP
inline constexpr std::string_view ce_pulse_short = "ce-pulse-short";  // CE pulse < 10 us sending
inline constexpr std::string_view csn_after_ce = "csn-after-ce";  // CSN low < 4 us after CE rose
inline constexpr std::string_view tx_too_long = "tx-too-long";    // more than 4 ms in TX
inline constexpr std::string_view write_while_active = "write-while-active";  // W_REGISTER in TX/RX
inline constexpr std::string_view test_register = "test-register";  // a write to 0x18-0x1B
inline constexpr std::string_view tx_fifo_full = "tx-fifo-full";    // a payload into a full FIFO
inline constexpr std::string_view payload_too_long = "payload-too-long";  // more than 32 bytes
}  // namespace rule

struct ChipEvent {
  enum class Kind {
    tx,         // a packet went on the air: rf_channel, address, payload
    rx,         // a frame went into the RX FIFO: rf_channel, payload
    lost,       // a frame heard but dropped: rf_channel, reason ("fifo-full")
    reset,      // the chip went back to its reset values
    violation,  // a rule broken: rule, detail
    state,      // the chip entered `state`
  };
  using time_point = std::chrono::steady_clock::time_point;

  Kind kind = Kind::state;
  time_point time{};                  // when it happened on the chip (not when it was observed)
  std::uint8_t rf_channel = 0;        // tx, rx, lost
  std::vector<std::uint8_t> address;  // tx: TX_ADDR as in the register (LSB first), AW bytes
  std::vector<std::uint8_t> payload;  // tx: the bytes clocked into the FIFO; rx: what was stored
  ChipState state = ChipState::power_down;  // state
  std::string rule;                         // violation: a name from `rule`; lost: the reason
  std::string detail;                       // violation: what happened, in words
};

class ChipModel {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using EventSink = std::function<void(const ChipEvent&)>;

  static constexpr std::size_t fifo_depth = 3;
  static constexpr std::size_t max_payload = 32;

  explicit ChipModel(ChipKind kind, EventSink sink = {});

  ChipKind kind() const { return kind_; }

  // One CSN frame that starts at `at`: the command byte and its data in `mosi`; what the chip
  // shifts out goes into `miso` (empty, or as long as `mosi`). STATUS comes out during the
  // command byte.
  void transfer(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso, time_point at);
  std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> mosi, time_point at);

  // Drives the CE pin.
  void set_ce(bool high, time_point at);

  // Runs the chip up to `now`: transmissions finish, frames on the air arrive. Every other call
  // does this first; call it to see what happened by a time without touching the chip.
  void advance(time_point now);

  // A brown-out: every register back to its reset value, the FIFOs emptied, powered down.
  void reset(time_point at);

  // A frame on the air on `rf_channel` at `at`; the chip receives it when it is in RX on that
  // channel then (RX_PW_P0 bytes of it).
  void air_frame(time_point at, std::uint8_t rf_channel, std::vector<std::uint8_t> payload);
  // The same, `after` the chip first enters RX (frames on a schedule that starts with listening).
  void air_frame_after_first_rx(std::chrono::nanoseconds after, std::uint8_t rf_channel,
                                std::vector<std::uint8_t> payload);

  // Inspection for tests: no side effects, no advance.
  ChipState state() const { return state_; }
  bool ce() const { return ce_; }
  std::uint8_t status() const;
  // A register as R_REGISTER gives it: AW bytes for RX_ADDR_P0/P1 and TX_ADDR, 1 byte otherwise.
  std::vector<std::uint8_t> register_bytes(std::uint8_t address) const;
  std::uint8_t register_value(std::uint8_t address) const { return register_bytes(address)[0]; }
  std::size_t tx_fifo_size() const { return tx_fifo_.size(); }
  std::size_t rx_fifo_size() const { return rx_fifo_.size(); }
  // Whether the feature commands work (always on `plus`; after ACTIVATE on `classic`).
  bool features_active() const;

 private:
  struct TxPacket {
    std::vector<std::uint8_t> payload;
    bool no_ack = false;
  };
  struct RxFrame {
    std::vector<std::uint8_t> payload;
    std::uint8_t pipe = 0;
  };
  struct AirFrame {
    time_point at{};
    std::uint8_t rf_channel = 0;
    std::vector<std::uint8_t> payload;
  };
  struct PendingAirFrame {
    std::chrono::nanoseconds after{};
    std::uint8_t rf_channel = 0;
    std::vector<std::uint8_t> payload;
  };
  // The transmission under way.
  struct Transmission {
    time_point air_start{};
    time_point air_end{};
    time_point done{};  // TX_DS, the next attempt, or MAX_RT
    bool logged = false;
  };

  void load_reset_values();
  void run_command(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso, time_point at);
  void write_register(std::uint8_t address, std::span<const std::uint8_t> data, time_point at);
  void push_tx(std::span<const std::uint8_t> data, bool no_ack, time_point at);
  void enter(ChipState next, time_point at);
  void settle_state(time_point at);
  void start_transmission(time_point at);
  void step_transmission(time_point at);
  void receive(const AirFrame& frame);
  void violation(std::string_view name, std::string detail, time_point at);
  void emit(const ChipEvent& event) const;

  std::size_t address_width() const;
  std::chrono::nanoseconds byte_time() const;
  std::size_t crc_bytes() const;
  bool powered() const;
  bool prim_rx() const;
  bool expects_ack() const;

  ChipKind kind_;
  EventSink sink_;

  std::array<std::uint8_t, 0x20> regs_{};  // single-byte registers and byte 0 of the others
  std::array<std::array<std::uint8_t, 5>, 3> addresses_{};  // RX_ADDR_P0, RX_ADDR_P1, TX_ADDR
  std::uint8_t status_ = 0;                                 // RX_DR, TX_DS, MAX_RT bits
  bool activated_ = false;
  bool reuse_tx_ = false;

  std::deque<TxPacket> tx_fifo_;
  std::deque<RxFrame> rx_fifo_;

  ChipState state_ = ChipState::power_down;
  time_point now_{};
  bool ce_ = false;
  time_point ce_rose_{};
  time_point powered_up_at_{};
  time_point tx_entered_{};
  bool tx_too_long_flagged_ = false;
  bool sent_in_pulse_ = false;  // this CE pulse started a transmission
  std::optional<Transmission> transmission_;
  unsigned attempts_ = 0;  // of the packet at the head of the TX FIFO
  time_point listening_from_{};
  std::optional<time_point> first_rx_;
  std::vector<AirFrame> air_;  // sorted by time
  std::vector<PendingAirFrame> pending_air_;
};

}  // namespace zelk::emulator
