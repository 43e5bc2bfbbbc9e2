// The RadioConfig class and bleConfig: every member runs one operation of the record; clamping and
// the couplings between settings are the record's.
#include "../../class.h"
#include "../../registry.h"
#include "enum_binding.h"
#include "radio_config.h"

namespace zelk {

// The specialization has to be declared ahead of any use that would instantiate `JsClass` for this
// record, so it stands before the callback and the registration below.
template <>
struct JsClass<radio::RadioConfig> {
  static constexpr std::string_view name = "RadioConfig";
  static constexpr std::string_view qualified = "radio::config::RadioConfig";
};

namespace {

using radio::RadioConfig;

// Reads neither `this` nor any argument: it only hands out a fresh preset.
napi_value ble_config_callback(napi_env env, napi_callback_info) {
  // `ble_config` returns its record by value, so each call starts from a newly built preset and
  // carries nothing over from an earlier one.
  return finish(env, create_instance(env, radio::ble_config()));
}

// Runs once an environment is at hand, because a `napi_value` belongs to the environment that made
// it; the registry holds just a pointer to this routine.
Result<napi_value> build_ble_config(napi_env env) {
  napi_value function = nullptr;
  // The 9 is the length of "bleConfig" and has to change with the name. The null after the
  // callback is its data pointer, which `ble_config_callback` does not use.
  if (const napi_status status =
          host::napi_create_function(env, "bleConfig", 9, &ble_config_callback, nullptr, &function);
      status != napi_ok) {
    return failed(status, "Failed to register function `ble_config`");
  }
  return function;
}

}  // namespace

// Ties each JavaScript name to a member function of the record. Retry delay and count are getters
// without setters, because the record writes the two together through `setAutoRetries`. Range
// handling differs by type: channel 200 is stored as 125 by the record's clamp, while the
// enumeration converters reject a number outside their members with an error, so 4 is no valid
// `paLevel`.
void register_radio_config_class(Registry& registry) {
  ClassBuilder<RadioConfig>(registry)
      .accessor<&RadioConfig::ack_payloads, &RadioConfig::set_ack_payloads>("ackPayloads")
      .accessor<&RadioConfig::address_length, &RadioConfig::set_address_length>("addressLength")
      .accessor<&RadioConfig::ask_no_ack, &RadioConfig::set_ask_no_ack>("askNoAck")
      .accessor<&RadioConfig::auto_ack, &RadioConfig::set_auto_ack>("autoAck")
      .getter<&RadioConfig::auto_retry_count>("autoRetryCount")
      .getter<&RadioConfig::auto_retry_delay>("autoRetryDelay")
      .accessor<&RadioConfig::channel, &RadioConfig::set_channel>("channel")
      .method<&RadioConfig::close_rx_pipe>("closeRxPipe")
      .constructor()
      .accessor<&RadioConfig::crc_length, &RadioConfig::set_crc_length>("crcLength")
      .accessor<&RadioConfig::data_rate, &RadioConfig::set_data_rate>("dataRate")
      .accessor<&RadioConfig::dynamic_payloads, &RadioConfig::set_dynamic_payloads>(
          "dynamicPayloads")
      .method<&RadioConfig::get_rx_address>("getRxAddress")
      .method<&RadioConfig::is_rx_pipe_enabled>("isRxPipeEnabled")
      .accessor<&RadioConfig::lna_enable, &RadioConfig::set_lna_enable>("lnaEnable")
      .accessor<&RadioConfig::pa_level, &RadioConfig::set_pa_level>("paLevel")
      .accessor<&RadioConfig::payload_length, &RadioConfig::set_payload_length>("payloadLength")
      .accessor<&RadioConfig::rx_dr, &RadioConfig::set_rx_dr>("rxDr")
      .method<&RadioConfig::set_auto_retries>("setAutoRetries")
      .method<&RadioConfig::set_rx_address>("setRxAddress")
      .accessor<&RadioConfig::tx_address, &RadioConfig::set_tx_address>("txAddress")
      .accessor<&RadioConfig::tx_df, &RadioConfig::set_tx_df>("txDf")
      .accessor<&RadioConfig::tx_ds, &RadioConfig::set_tx_ds>("txDs");
}

// Records name and builder without creating anything in JavaScript yet.
void register_ble_config(Registry& registry) {
  registry.add_export("bleConfig", &build_ble_config);
}

}  // namespace zelk
