// The driver on Linux: the transceiver's protocol over spidev, a GPIO character-device line for CE
// and CLOCK_MONOTONIC.
#include "driver.h"

#ifdef __linux__
#include <memory>
#include <utility>

#include "radio/chip/registers.h"
#include "radio/chip/transceiver.h"
#include "radio/linux/gpio_line.h"
#include "radio/linux/monotonic_clock.h"
#include "radio/linux/spidev_bus.h"

namespace zelk::transceiver {

namespace {

// While scanning, CONFIG is looked at this often (in polls) for a chip that reset.
constexpr unsigned kPollsPerResetCheck = 200;

// Packs the decoded flags back into the one-byte register form that status() promises; a flag that
// is not set leaves its bit at zero.
std::uint8_t status_byte(const radio::StatusFlags& flags) {
  namespace bits = radio::status_bits;
  std::uint8_t byte = 0;
  if (flags.rx_dr) byte |= bits::rx_dr;
  if (flags.tx_ds) byte |= bits::tx_ds;
  if (flags.max_rt) byte |= bits::max_rt;
  // With no pipe to report, the field takes the code for an empty receive FIFO. A plain 0 there
  // would read as a payload waiting on pipe 0.
  const std::uint8_t pipe = flags.rx_pipe.value_or(bits::rx_fifo_empty);
  byte = static_cast<std::uint8_t>(byte | ((pipe << bits::rx_p_no_shift) & bits::rx_p_no_mask));
  if (flags.tx_full) byte |= bits::tx_full;
  return byte;
}

// A FIFO that is neither full nor empty sets neither of its two bits, so a partly filled one shows
// as both clear.
std::uint8_t fifo_byte(const radio::FifoStatus& fifo) {
  namespace bits = radio::fifo_status_bits;
  std::uint8_t byte = 0;
  if (fifo.tx_reuse) byte |= bits::tx_reuse;
  if (fifo.tx == radio::FifoState::Full) byte |= bits::tx_full;
  if (fifo.tx == radio::FifoState::Empty) byte |= bits::tx_empty;
  if (fifo.rx == radio::FifoState::Full) byte |= bits::rx_full;
  if (fifo.rx == radio::FifoState::Empty) byte |= bits::rx_empty;
  return byte;
}

class LinuxDriver final : public Driver {
 public:
  // Both pointers are dereferenced here, so neither may be null.
  LinuxDriver(std::unique_ptr<radio::SpidevBus> bus, std::unique_ptr<radio::GpioOutputLine> ce)
      : bus_(std::move(bus)), ce_(std::move(ce)), chip_(*bus_, *ce_, clock_) {}
  LinuxDriver(const LinuxDriver&) = delete;
  LinuxDriver& operator=(const LinuxDriver&) = delete;
  LinuxDriver(LinuxDriver&&) = delete;
  LinuxDriver& operator=(LinuxDriver&&) = delete;
  // Also runs when open() has failed, so a chip that was not accepted is still powered down and
  // its files closed.
  ~LinuxDriver() override { shut_down(); }

  // Must succeed before the driver is handed out; until then has_250kbps() answers false. An empty
  // Status means success.
  Status open() {
    radio::Expected<radio::ChipInfo> info = chip_.open();
    if (!info) return info.error();
    has_250kbps_ = info->has_250kbps;
    return std::nullopt;
  }

  bool has_250kbps() const override { return has_250kbps_; }
  Status configure(const radio::RadioConfig& config) override { return chip_.configure(config); }
  Expected<radio::RadioConfig> read_config() override { return chip_.read_config(); }

  Expected<std::uint8_t> status() override {
    const radio::Expected<radio::StatusFlags> flags = chip_.status();
    if (!flags) return flags.error();
    return status_byte(*flags);
  }

  Expected<std::uint8_t> fifo_status() override {
    const radio::Expected<radio::FifoStatus> fifo = chip_.fifo_status();
    if (!fifo) return fifo.error();
    return fifo_byte(*fifo);
  }

  Status send(const Frame& frame) override { return chip_.send(frame.payload, frame.rf_channel); }

  // Powered up and settled here, so that the first event starts on time.
  Status prepare_advertising(std::uint8_t payload_length) override {
    if (Status failure = chip_.configure(radio::ble_transmit_image(payload_length))) {
      return failure;
    }
    return chip_.prepare_to_send();
  }

  Status advertising_event(std::span<const Frame> frames) override {
    // The vector is kept between events, so repeating an event with the same number of frames does
    // not allocate the array again.
    event_.resize(frames.size());
    for (std::size_t index = 0; index < frames.size(); ++index) {
      event_[index].rf_channel = frames[index].rf_channel;
      event_[index].payload = frames[index].payload;
    }
    return chip_.send_event(event_);
  }

  Status start_receiving(std::uint8_t rf_channel) override {
    polls_ = 0;
    return chip_.start_receiving(rf_channel);
  }

  Status poll_received(std::vector<Received>& into) override {
    // The count restarts with start_receiving(), so polls 200, 400 and so on make the check and
    // poll 199 does not. The check comes before the FIFO is read, and its failure ends the poll
    // with nothing appended.
    if (++polls_ % kPollsPerResetCheck == 0) {
      if (Status failure = chip_.check_receiving()) return failure;
    }
    // Emptied first so that payloads of the previous poll are not appended to the caller's list
    // twice.
    received_.clear();
    if (Status failure = chip_.poll_received(received_)) return failure;
    for (const radio::ReceivedPayload& payload : received_) {
      Received& frame = into.emplace_back();
      frame.rf_channel = payload.rf_channel;
      frame.length = static_cast<std::uint8_t>(payload.bytes.size());
      frame.payload = payload.bytes;
    }
    return std::nullopt;
  }

  Status stop_receiving() override { return chip_.stop_receiving(); }
  Status power_down() override { return chip_.power_down(); }

  void shut_down() override {
    if (shut_) return;
    // Set before the work, so the destructor does nothing after an explicit call. Once this has
    // run, the bus and the line are gone, and no call that reaches the chip may follow.
    shut_ = true;
    // Failures are dropped here so that CE is still driven low and both files are still closed.
    static_cast<void>(chip_.power_down());
    static_cast<void>(ce_->set(false));
    // The line and the bus close their files as they go.
    ce_.reset();
    bus_.reset();
  }

  std::uint32_t recoveries() const override {
    return static_cast<std::uint32_t>(chip_.recoveries());
  }
  // Gives 0 once shut_down() has let the bus go, so the total has to be read before that.
  std::uint64_t spi_messages() const override { return bus_ ? bus_->messages() : 0; }

 private:
  std::unique_ptr<radio::SpidevBus> bus_;
  std::unique_ptr<radio::GpioOutputLine> ce_;
  radio::MonotonicClock clock_;
  // Declared after the bus, the line and the clock because it is constructed from them; members
  // are initialised in declaration order.
  radio::Transceiver chip_;
  bool has_250kbps_ = false;
  bool shut_ = false;
  unsigned polls_ = 0;
  std::vector<radio::Frame> event_;
  std::vector<radio::ReceivedPayload> received_;
};

}  // namespace

// Each early return releases what was opened before it: a line that cannot be had closes the bus
// again.
Expected<std::unique_ptr<Driver>> open_driver(const OpenOptions& options) {
  radio::Expected<std::unique_ptr<radio::SpidevBus>> bus =
      radio::SpidevBus::open(options.spi, options.speed_hz);
  if (!bus) return bus.error();
  radio::Expected<std::unique_ptr<radio::GpioOutputLine>> ce =
      radio::GpioOutputLine::open(options.chip, options.line);
  if (!ce) return ce.error();
  auto driver = std::make_unique<LinuxDriver>(std::move(*bus), std::move(*ce));
  if (Status failure = driver->open()) return *failure;
  return std::unique_ptr<Driver>(std::move(driver));
}

}  // namespace zelk::transceiver
#endif
