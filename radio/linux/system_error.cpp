/*
 * Turns the errno of a failed open, line request or other ioctl into an Error: a code that callers
 * can branch on and a message naming the node. Causes with a usual remedy get advice in the
 * message, and most others get the system's own text. The number is passed in as an argument, so
 * calls made while the message is built cannot disturb it.
 */
#include "radio/linux/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace zelk::radio::linux_io {

namespace {

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string describe(int error_number) {
  return std::strerror(error_number);
}

}  // namespace

Error open_error(int error_number, std::string_view path, DeviceKind kind) {
  const std::string where(path);
  const bool spi = kind == DeviceKind::Spi;
  switch (error_number) {
    // A missing node and a node with no device behind it are treated alike. The code matters
    // beyond the message: the chip search in gpio_line.cpp passes over NoDevice and remembers
    // other failures.
    case ENOENT:
    case ENODEV:
    case ENXIO:
      if (spi) {
        return Error{ErrorCode::NoDevice,
                     where +
                         " does not exist: turn SPI on with dtparam=spi=on in "
                         "/boot/firmware/config.txt (/boot/config.txt on older releases) and "
                         "reboot"};
      }
      return Error{ErrorCode::NoDevice,
                   where +
                       " does not exist: no GPIO character device of that name (it needs "
                       "Linux 5.10 or later)"};
    case EACCES:
    case EPERM: {
      // The group shares its name with the kind of device and appears twice in the message, so for
      // SPI the command ends in "$USER spi".
      const std::string group = spi ? "spi" : "gpio";
      return Error{ErrorCode::PermissionDenied,
                   "no permission to open " + where + ": add your user to the " + group +
                       " group (sudo adduser $USER " + group + ") and log in again"};
    }
    default:
      return Error{ErrorCode::IoError, "cannot open " + where + ": " + describe(error_number)};
  }
}

Error line_request_error(int error_number, std::string_view chip_path, std::uint32_t line) {
  const std::string where = "GPIO line " + std::to_string(line) + " of " + std::string(chip_path);
  switch (error_number) {
    // Has its own code, so that a caller can tell a line held elsewhere from a failing device.
    case EBUSY:
      return Error{ErrorCode::LineBusy,
                   where +
                       " is in use by another program or driver: stop it, or wire CE to "
                       "another line"};
    case EACCES:
    case EPERM:
      return Error{ErrorCode::PermissionDenied,
                   "no permission to request " + where +
                       ": add your user to the gpio group (sudo adduser $USER gpio) and log in "
                       "again"};
    // GpioOutputLine::open has already checked the line number against the chip, so the system's
    // text is added to describe what the kernel refused.
    case EINVAL:
      return Error{ErrorCode::InvalidArg,
                   "cannot request " + where + ": " + describe(error_number)};
    default:
      return Error{ErrorCode::IoError, "cannot request " + where + ": " + describe(error_number)};
  }
}

// Gives IoError whatever the number, with the call named first, as in "SPI_IOC_WR_MODE on <path>
// failed: " and then the system's text.
Error call_error(int error_number, std::string_view call, std::string_view path) {
  return Error{ErrorCode::IoError, std::string(call) + " on " + std::string(path) +
                                       " failed: " + describe(error_number)};
}

}  // namespace zelk::radio::linux_io
