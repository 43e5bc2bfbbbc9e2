// The BLE service classes: BatteryService, TemperatureService, UrlService and the read-only
// BlePayload, whose service getters hand out new instances around copies of its records.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../../registry.h"
#include "service_classes.h"

namespace zelk {

namespace {

using ble::BatteryService;
using ble::BlePayload;
using ble::TemperatureService;
using ble::UrlService;

std::optional<BatteryService> battery_charge(const BlePayload& payload) {
  return payload.battery;
}
std::span<const std::uint8_t> mac_address(const BlePayload& payload) {
  return payload.device_address;
}
// A view of the stored name: the JavaScript string made from it is the copy handed out.
std::optional<std::string_view> short_name(const BlePayload& payload) {
  if (!payload.short_name.has_value()) return std::nullopt;
  return std::string_view(*payload.short_name);
}
std::optional<TemperatureService> temperature(const BlePayload& payload) {
  return payload.temperature;
}
std::optional<std::int8_t> tx_power(const BlePayload& payload) {
  return payload.tx_power;
}
std::optional<UrlService> url(const BlePayload& payload) {
  return payload.url;
}

}  // namespace

void register_ble_services(Registry& registry) {
  ClassBuilder<BatteryService>(registry)
      .getter<&BatteryService::structure>("buffer")
      .constructor()
      .accessor<&BatteryService::level, &BatteryService::set_level>("data");

  ClassBuilder<TemperatureService>(registry)
      .getter<&TemperatureService::structure>("buffer")
      .constructor()
      .accessor<&TemperatureService::temperature, &TemperatureService::set_temperature>("data");

  ClassBuilder<UrlService>(registry)
      .getter<&UrlService::structure>("buffer")
      .constructor()
      .accessor<&UrlService::url, &UrlService::set_url>("data")
      .accessor<&UrlService::tx_power, &UrlService::set_tx_power>("paLevel");

  // Read-only and not constructible from JavaScript: only native code makes payloads.
  ClassBuilder<BlePayload>(registry)
      .getter<&battery_charge>("batteryCharge")
      .getter<&mac_address>("macAddress")
      .getter<&short_name>("shortName")
      .getter<&temperature>("temperature")
      .getter<&tx_power>("txPower")
      .getter<&url>("url");
}

}  // namespace zelk
