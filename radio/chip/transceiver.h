// The transceiver's protocol over an SPI bus, its CE line and a clock: opening and probing the
// chip, configuring it with read-back, sending payloads and BLE advertising events, receiving, and
// the advertising and receive loops that a native thread runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "bindings/node/src/radio/config/radio_config.h"
#include "radio/chip/hardware.h"
#include "radio/chip/registers.h"

namespace zelk::radio {

// The waits the chip asks for. CE rises `ce_after_csn` after the last CSN frame (and the next CSN
// frame comes as long after CE rose) and stays high `ce_pulse` for one transmission;
// `power_up_settle` passes between PWR_UP and CE high.
namespace timing {
using std::chrono::microseconds;
inline constexpr microseconds power_up_settle{5000};
inline constexpr microseconds ce_after_csn{5};
inline constexpr microseconds ce_pulse{15};
inline constexpr microseconds standby_to_active{130};
inline constexpr microseconds tx_poll_every{100};
// How long after the CE pulse TX_DS may take, without automatic retransmissions.
inline constexpr microseconds tx_done_timeout{2000};
}  // namespace timing

// One packet of an advertising event: the chip's RF channel (MHz above 2400) and the bytes the
// chip sends, in the radio's order, at most 32.
struct Frame {
  std::uint8_t rf_channel = 2;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A payload read from the RX FIFO, with the time it was read.
struct ReceivedPayload {
  std::array<std::uint8_t, max_payload> bytes{};
  std::uint8_t pipe = 0;
  std::uint8_t rf_channel = 0;
  Clock::time_point time{};
};

// The data rates a chip has, in DataRate's order.
std::vector<DataRate> data_rates(const ChipInfo& chip);

// Not thread-safe: one thread at a time drives a transceiver.
class Transceiver {
 public:
  Transceiver(SpiBus& bus, OutputLine& ce, Clock& clock);

  // Drops CE, powers the chip down, checks that a transceiver answers (SETUP_AW written and read
  // back) and tells its generation; the older one is sent ACTIVATE so that its payload features
  // work. NoTransceiver names the wiring to check.
  Expected<ChipInfo> open();
  // What open() found, once it succeeded.
  const std::optional<ChipInfo>& chip() const { return chip_; }

  // Powers down and writes every register of the image, then reads each back: a difference is an
  // IoError such as "RF_SETUP: wrote 0x26, read 0x06". The image is kept for send() and for
  // recovery from a reset.
  Status configure(const RegisterImage& image);
  // register_image() for this chip (Unsupported for what it lacks), then configure().
  Status configure(const RadioConfig& config);
  Expected<RegisterImage> read_image();
  Expected<RadioConfig> read_config();

  Expected<StatusFlags> status();
  Expected<FifoStatus> fifo_status();

  // CE low and PWR_UP cleared; also ends receiving.
  Status power_down();

  // Sends one payload (1 to 32 bytes) on an RF channel (0 to 125) with the configured registers:
  // powers up if needed, then one hop (see send_event). TransmitTimeout when TX_DS does not come.
  Status send(std::span<const std::uint8_t> payload, std::uint8_t rf_channel);
  // One advertising event: the frames in order, one hop each, back to back. A hop is one bus
  // request (RF_CH, STATUS cleared, FLUSH_TX, W_TX_PAYLOAD), a CE pulse and STATUS polled for
  // TX_DS. A chip found reset after a timeout is configured again, and the hop retried, once.
  Status send_event(std::span<const Frame> frames);

  // Listens with ble_receive_image() on an RF channel: configures, powers up, settles, CE high.
  Status start_receiving(std::uint8_t rf_channel);
  // Appends what the RX FIFO holds to `out` (at most its three entries), reading STATUS with NOP.
  Status poll_received(std::vector<ReceivedPayload>& out);
  // Reads CONFIG while receiving; a chip that lost its registers is set up again and listens on.
  // Fails only if that happens on two checks in a row.
  Status check_receiving();
  // CE low, power down.
  Status stop_receiving();
  bool receiving() const { return receiving_; }

  // How often a chip found reset was set up again.
  std::uint64_t recoveries() const { return recoveries_; }

  Clock& clock() { return clock_; }

 private:
  Status bus(std::span<const SpiTransfer> transfers);
  Expected<std::uint8_t> read_register(Register reg);
  Status write_register(Register reg, std::uint8_t value);
  Expected<std::uint8_t> command(std::uint8_t byte);
  Status write_image(const RegisterImage& image);
  Status power_up(std::uint8_t config);
  Status ready_to_send();
  Status hop(std::span<const std::uint8_t> payload, std::uint8_t rf_channel);
  Expected<bool> transmit_once(std::span<const std::uint8_t> payload, std::uint8_t rf_channel);
  Expected<bool> chip_was_reset();
  Status recover();
  Status listen();

  SpiBus& bus_;
  OutputLine& ce_;
  Clock& clock_;
  std::optional<ChipInfo> chip_;
  std::optional<RegisterImage> image_;
  bool powered_ = false;
  bool receiving_ = false;
  bool reset_on_last_check_ = false;
  std::uint8_t rf_channel_ = 0;
  std::uint64_t recoveries_ = 0;
};

// When advertising events start: `interval` + advDelay apart, advDelay drawn uniformly from 0 to
// 10 ms for each event. Times are kept absolute, so that a late event does not shift the ones
// after it; a schedule that fell more than an interval behind starts again from now.
class AdvertisingSchedule {
 public:
  static constexpr std::chrono::microseconds max_adv_delay{10000};
  static constexpr std::chrono::microseconds min_interval{20000};

  // Seeded from std::random_device.
  explicit AdvertisingSchedule(std::chrono::microseconds interval);
  AdvertisingSchedule(std::chrono::microseconds interval, std::uint64_t seed);

  // The first event starts now.
  Clock::time_point first(Clock::time_point now);
  // The start of the event after the one last planned.
  Clock::time_point next(Clock::time_point now);
  std::chrono::microseconds last_delay() const { return last_delay_; }

 private:
  std::chrono::microseconds interval_;
  std::mt19937_64 engine_;
  std::uniform_int_distribution<std::int64_t> delay_{0, max_adv_delay.count()};
  Clock::time_point planned_{};
  std::chrono::microseconds last_delay_{0};
};

struct AdvertisingOptions {
  std::chrono::microseconds interval{100000};
  std::optional<std::uint64_t> seed;  // a fixed advDelay sequence, for tests
};

struct AdvertisingCallbacks {
  // After each event: the number of events sent so far.
  std::function<void(std::uint64_t events)> on_event;
};

// Configures ble_transmit_image() and sends advertising events until `stop` is set, one frame set
// per event in turn; `stop` is looked at between events and while waiting, so the current event
// always finishes. Powers the chip down at the end. Returns the error that ended it, if any.
Status run_advertising(Transceiver& radio, std::span<const std::vector<Frame>> frame_sets,
                       const AdvertisingOptions& options, const std::atomic<bool>& stop,
                       const AdvertisingCallbacks& callbacks = {});

struct ReceiveOptions {
  std::uint8_t rf_channel = 2;
  std::chrono::microseconds poll_every{1000};
  std::chrono::microseconds check_every{100000};  // the CONFIG check for a reset chip
};

// Listens until `stop` is set, handing each payload to `on_payload` on the calling thread, then
// powers the chip down. Returns the error that ended it, if any.
Status run_receiving(Transceiver& radio, const ReceiveOptions& options,
                     const std::atomic<bool>& stop,
                     const std::function<void(const ReceivedPayload&)>& on_payload);

}  // namespace zelk::radio
