// One decoded BLE advertisement: the advertiser's address and, each optional, its short name,
// transmit power and service data. Built whole by its producer and not changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "battery_service.h"
#include "temperature_service.h"
#include "url_service.h"

namespace zelk::ble {

struct BlePayload {
  std::vector<std::uint8_t> device_address;  // as received: no fixed length or byte order
  std::optional<std::string> short_name;
  std::optional<std::int8_t> tx_power;
  std::optional<BatteryService> battery;
  std::optional<TemperatureService> temperature;
  std::optional<UrlService> url;
};

}  // namespace zelk::ble
