// The CE line through the Linux GPIO character device (v2 interface): the chip found by path,
// name or label, one line requested as an output starting low.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "radio/chip/hardware.h"
#include "radio/linux/file_descriptor.h"

namespace zelk::radio {

// A GPIO chip that was found: its node, its label, how many lines it has, and the open node.
struct GpioChip {
  std::string path;
  std::string label;
  std::uint32_t lines = 0;
  linux_io::FileDescriptor fd;
};

// The chip named by `chip`: a path ("/dev/gpiochip0"), a name ("gpiochip0") or a label
// ("pinctrl-bcm2835"). Empty: the first of /dev/gpiochip0 to /dev/gpiochip31 labelled
// pinctrl-rp1, pinctrl-bcm2711 or pinctrl-bcm2835, else /dev/gpiochip0. Nodes are only opened
// and asked GPIO_GET_CHIPINFO_IOCTL; one that does not exist is skipped.
Expected<GpioChip> find_gpio_chip(const std::string& chip);

class GpioOutputLine final : public OutputLine {
 public:
  static constexpr const char* default_consumer = "zelk_node";

  // Requests `line` of the chip (see find_gpio_chip) as an output, low. LineBusy when another
  // program holds it, InvalidArg when the chip has no such line.
  static Expected<std::unique_ptr<GpioOutputLine>> open(
      const std::string& chip, std::uint32_t line, const std::string& consumer = default_consumer);

  Status set(bool high) override;

  const std::string& chip_path() const { return chip_path_; }
  const std::string& chip_label() const { return chip_label_; }
  std::uint32_t line() const { return line_; }

  GpioOutputLine(linux_io::FileDescriptor line_fd, std::string chip_path, std::string chip_label,
                 std::uint32_t line);

 private:
  linux_io::FileDescriptor fd_;
  std::string chip_path_;
  std::string chip_label_;
  std::uint32_t line_;
};

}  // namespace zelk::radio
