// Where the operating system has no spidev and no GPIO character device.
#include "driver.h"

#ifndef __linux__
namespace zelk::transceiver {

Expected<std::unique_ptr<Driver>> open_driver(const OpenOptions&) {
  return Error{ErrorCode::Unsupported,
               "The radio needs Linux (spidev and the GPIO character device); this system has "
               "neither."};
}

}  // namespace zelk::transceiver
#endif
