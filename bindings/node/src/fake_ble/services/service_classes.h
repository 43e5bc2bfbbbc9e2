// The JavaScript classes of the BLE service records.
#pragma once

#include <string_view>

#include "../../class.h"
#include "ble/services/ble_payload.h"

namespace zelk {

// Ties each BLE record type to the names of its JavaScript class, and sends decoded URL text out
// through the string_view conversion. `create_instance` finds a constructor by comparing class
// names and takes the first match, so a short name must stay unique; the qualified name it uses
// only in error messages.
template <>
struct JsClass<ble::BatteryService> {
  static constexpr std::string_view name = "BatteryService";
  static constexpr std::string_view qualified = "fake_ble::services::BatteryService";
};

template <>
struct JsClass<ble::TemperatureService> {
  static constexpr std::string_view name = "TemperatureService";
  static constexpr std::string_view qualified = "fake_ble::services::TemperatureService";
};

template <>
struct JsClass<ble::UrlService> {
  static constexpr std::string_view name = "UrlService";
  static constexpr std::string_view qualified = "fake_ble::services::UrlService";
};

template <>
struct JsClass<ble::BlePayload> {
  static constexpr std::string_view name = "BlePayload";
  static constexpr std::string_view qualified = "fake_ble::services::BlePayload";
};

// A decoded URL goes out as a JavaScript string.
template <>
struct ToJs<ble::UrlText> {
  // `view()` is passed straight on, so no intermediate std::string is built here.
  ZELK_INLINE static Result<napi_value> make(napi_env env, const ble::UrlText& text) {
    return ToJs<std::string_view>::make(env, text.view());
  }
};

}  // namespace zelk
