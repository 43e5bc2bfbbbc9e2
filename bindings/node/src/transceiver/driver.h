// What the radio module needs from an open transceiver, in the terms its JavaScript members use.
// The device thread and the JavaScript thread call it one at a time, under the device's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bindings/node/src/radio/config/radio_config.h"
#include "radio/chip/hardware.h"

namespace zelk::transceiver {

using radio::Error;
using radio::ErrorCode;
using radio::Expected;
using radio::Status;

struct OpenOptions {
  std::string spi;
  std::uint32_t speed_hz = 0;
  std::string chip;  // a path, a name or a label; empty: the board's own header chip
  std::uint32_t line = 0;
};

// One payload for one RF channel, as the frames of an advertising event are.
struct Frame {
  std::uint8_t rf_channel = 0;
  std::vector<std::uint8_t> payload;
};

// A payload taken from the receive FIFO, with the RF channel it came in on.
struct Received {
  std::uint8_t rf_channel = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 32> payload{};
};

class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  Driver(Driver&&) = delete;
  Driver& operator=(Driver&&) = delete;
  virtual ~Driver() = default;

  virtual bool has_250kbps() const = 0;
  virtual Status configure(const radio::RadioConfig& config) = 0;
  virtual Expected<radio::RadioConfig> read_config() = 0;
  // The raw STATUS and FIFO_STATUS registers.
  virtual Expected<std::uint8_t> status() = 0;
  virtual Expected<std::uint8_t> fifo_status() = 0;
  virtual Status send(const Frame& frame) = 0;
  // Sets the chip up for advertising events of payloads of this length. Gives how long the first
  // event then spends powering the chip up before its first hop, in microseconds.
  virtual Expected<std::uint32_t> prepare_advertising(std::uint8_t payload_length) = 0;
  // One advertising event: every frame on its channel, in order.
  virtual Status advertising_event(std::span<const Frame> frames) = 0;
  // Listening with the BLE receive settings on one RF channel.
  virtual Status start_receiving(std::uint8_t rf_channel) = 0;
  // Appends what the receive FIFO holds; never blocks.
  virtual Status poll_received(std::vector<Received>& into) = 0;
  virtual Status stop_receiving() = 0;
  // Standby to power down, CE low; the registers stay.
  virtual Status power_down() = 0;
  // CE low, power down, release the line and close both files. Safe to call more than once.
  virtual void shut_down() = 0;
  // How often a chip that lost its registers was set up again.
  virtual std::uint32_t recoveries() const = 0;
  // The bus requests made so far (SPI_IOC_MESSAGE calls on Linux), for the benchmark's figures.
  virtual std::uint64_t spi_messages() const = 0;
};

// Opens and probes the transceiver: NoDevice, PermissionDenied, LineBusy, NoTransceiver, or
// Unsupported where the operating system has no spidev.
Expected<std::unique_ptr<Driver>> open_driver(const OpenOptions& options);

}  // namespace zelk::transceiver
