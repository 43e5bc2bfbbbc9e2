/*
 * Finds a GPIO chip and drives one of its lines through character device ioctls. find_gpio_chip
 * turns a path, name, label or empty string into an open node; GpioOutputLine::open checks the
 * line number against that chip and asks the kernel for a descriptor of the line itself. set()
 * then needs that line descriptor alone, so the chip's node closes when open() returns. Failures
 * come back as Error values made from errno.
 */
#include "radio/linux/gpio_line.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "radio/linux/system_error.h"

namespace zelk::radio {

namespace {

constexpr int max_chips = 32;
constexpr std::array<std::string_view, 3> header_labels{"pinctrl-rp1", "pinctrl-bcm2711",
                                                        "pinctrl-bcm2835"};

// Repeats the call while a signal interrupts it. On any other failure errno is left as the call
// set it, and callers read it straight after.
template <typename Request, typename Argument>
int checked_ioctl(int fd, Request request, Argument* argument) {
  int result = 0;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

std::string chip_path(int number) {
  return "/dev/gpiochip" + std::to_string(number);
}

// True for the prefix followed by digits only, at least one: "gpiochip0" passes, while "gpiochip"
// and "gpiochip0a" do not and are looked up as labels.
bool is_chip_name(const std::string& text) {
  constexpr std::string_view prefix = "gpiochip";
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Copies a kernel character array of fixed size; strnlen stops at `size`, so text that fills the
// array without a terminator is not read past its end.
std::string fixed_string(const char* text, std::size_t size) {
  return std::string(text, strnlen(text, size));
}

// Opens a node and asks for its chip information.
Expected<GpioChip> open_chip(const std::string& path) {
  linux_io::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return linux_io::open_error(errno, path, linux_io::DeviceKind::Gpio);
  gpiochip_info info{};
  if (checked_ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    // The arguments, errno among them, are evaluated before `fd` is destroyed, so closing the node
    // cannot change the number reported.
    return linux_io::call_error(errno, "GPIO_GET_CHIPINFO_IOCTL", path);
  }
  return GpioChip{path, fixed_string(info.label, sizeof info.label), info.lines, std::move(fd)};
}

// The first chip of gpiochip0 to gpiochip31 whose label `wanted` accepts. A node that does not
// exist is skipped; the first other failure is kept, to be told when nothing matched.
template <typename Wanted>
Expected<std::optional<GpioChip>> search_chips(Wanted wanted) {
  std::optional<Error> first_failure;
  for (int number = 0; number < max_chips; ++number) {
    Expected<GpioChip> chip = open_chip(chip_path(number));
    if (!chip) {
      if (chip.error().code != ErrorCode::NoDevice && !first_failure) {
        first_failure = chip.error();
      }
      continue;
    }
    // The lowest-numbered match ends the search and drops a failure kept earlier. A chip that does
    // not match closes its node at the end of its pass.
    if (wanted(chip->label)) return std::optional<GpioChip>(std::move(*chip));
  }
  if (first_failure) return *first_failure;
  // An empty optional says that the search met no failure and no match, which callers can tell
  // from an error.
  return std::optional<GpioChip>();
}

}  // namespace

Expected<GpioChip> find_gpio_chip(const std::string& chip) {
  // The order decides how text is read: a leading slash makes it a path, then the name form is
  // tried, and what remains is a label. A label spelled like "gpiochip3" would therefore be opened
  // as a name.
  if (!chip.empty() && chip.front() == '/') return open_chip(chip);
  if (is_chip_name(chip)) return open_chip("/dev/" + chip);
  if (chip.empty()) {
    Expected<std::optional<GpioChip>> found = search_chips([](const std::string& label) {
      // The order of header_labels gives no preference: the lowest-numbered chip carrying one of
      // the labels wins.
      return std::find(header_labels.begin(), header_labels.end(), label) != header_labels.end();
    });
    // The first test is for an error, the second for a match; both layers are then unwrapped to
    // move the chip out.
    if (found && *found) return std::move(**found);
    // No header chip among them (or none could be read): the first chip, whatever it is.
    return open_chip(chip_path(0));
  }
  Expected<std::optional<GpioChip>> found =
      search_chips([&chip](const std::string& label) { return label == chip; });
  if (!found) return found.error();
  if (!*found) {
    return Error{ErrorCode::NoDevice, "no GPIO chip is labelled " + chip +
                                          " (looked at /dev/gpiochip0 to /dev/gpiochip31)"};
  }
  return std::move(**found);
}

GpioOutputLine::GpioOutputLine(linux_io::FileDescriptor line_fd, std::string chip_path,
                               std::string chip_label, std::uint32_t line)
    : fd_(std::move(line_fd)),
      chip_path_(std::move(chip_path)),
      chip_label_(std::move(chip_label)),
      line_(line) {}

Expected<std::unique_ptr<GpioOutputLine>> GpioOutputLine::open(const std::string& chip,
                                                               std::uint32_t line,
                                                               const std::string& consumer) {
  Expected<GpioChip> found = find_gpio_chip(chip);
  if (!found) return found.error();
  // Offsets count from 0, so a chip with 54 lines accepts 53 and refuses 54.
  if (line >= found->lines) {
    return Error{ErrorCode::InvalidArg,
                 "GPIO line " + std::to_string(line) + " does not exist: " + found->path + " (" +
                     found->label + ") has lines 0 to " + std::to_string(found->lines - 1)};
  }
  gpio_v2_line_request request{};
  request.offsets[0] = line;
  request.num_lines = 1;
  // The request was zeroed and the copy leaves the last byte alone, so a consumer name too long
  // for the field is cut and still ends in a zero.
  std::memcpy(request.consumer, consumer.data(),
              std::min(consumer.size(), sizeof request.consumer - 1));
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  // The line starts low, so that the chip is not put into TX or RX by the request itself.
  request.config.num_attrs = 1;
  request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  request.config.attrs[0].attr.values = 0;
  // Bits in `mask` and `values` count positions in `offsets`, not line numbers: bit 0 is
  // offsets[0], even when `line` is 22.
  request.config.attrs[0].mask = 1;
  if (checked_ioctl(found->fd.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
    return linux_io::line_request_error(errno, found->path, line);
  }
  // The kernel put a new descriptor in request.fd. Wrapping it here gives it an owner, and the
  // line stays requested for as long as it is open.
  return std::make_unique<GpioOutputLine>(linux_io::FileDescriptor(request.fd),
                                          std::move(found->path), std::move(found->label), line);
}

Status GpioOutputLine::set(bool high) {
  if (!fd_) return Error{ErrorCode::Closed, "the CE line is released"};
  gpio_v2_line_values values{};
  // Bit 0 again means the first and only requested line, whatever line_ holds.
  values.bits = high ? 1 : 0;
  values.mask = 1;
  if (checked_ioctl(fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) {
    return linux_io::call_error(errno, "GPIO_V2_LINE_SET_VALUES_IOCTL", chip_path_);
  }
  return std::nullopt;
}

}  // namespace zelk::radio
