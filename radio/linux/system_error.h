// errno values of the device calls as the radio's errors, with messages that say what to do.
#pragma once

#include <cstdint>
#include <string_view>

#include "radio/chip/hardware.h"

namespace zelk::radio::linux_io {

enum class DeviceKind { Spi, Gpio };

// A failed open of a spidev or gpiochip node: ENOENT is NoDevice, EACCES and EPERM are
// PermissionDenied naming the group to join, the rest IoError.
Error open_error(int error_number, std::string_view path, DeviceKind kind);

// A failed GPIO line request: EBUSY is LineBusy.
Error line_request_error(int error_number, std::string_view chip_path, std::uint32_t line);

// Any other failed call on a device node: IoError naming the call.
Error call_error(int error_number, std::string_view call, std::string_view path);

}  // namespace zelk::radio::linux_io
