// The SPI bus through a Linux spidev node: mode 0, 8 bits a word, the clock asked for, and every
// request one SPI_IOC_MESSAGE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <linux/spi/spidev.h>

#include "radio/chip/hardware.h"
#include "radio/linux/file_descriptor.h"

namespace zelk::radio {

class SpidevBus final : public SpiBus {
 public:
  static constexpr std::uint32_t min_speed_hz = 1000;
  static constexpr std::uint32_t max_speed_hz = 10'000'000;
  static constexpr std::uint32_t default_speed_hz = 8'000'000;

  // Opens the node and sets mode 0, 8 bits a word and the clock. NoDevice, PermissionDenied or
  // IoError with the path, InvalidArg for a clock outside 1 kHz to 10 MHz.
  static Expected<std::unique_ptr<SpidevBus>> open(const std::string& path,
                                                   std::uint32_t speed_hz = default_speed_hz);

  Status transfer(std::span<const SpiTransfer> transfers) override;

  const std::string& path() const { return path_; }
  std::uint32_t speed_hz() const { return speed_hz_; }
  // How many SPI_IOC_MESSAGE calls this bus made, for the benchmark's figures.
  std::uint64_t messages() const { return messages_; }

  SpidevBus(linux_io::FileDescriptor fd, std::string path, std::uint32_t speed_hz);

 private:
  linux_io::FileDescriptor fd_;
  std::string path_;
  std::uint32_t speed_hz_;
  std::uint64_t messages_ = 0;
  std::vector<spi_ioc_transfer> message_;  // kept to spare an allocation per request
};

}  // namespace zelk::radio
