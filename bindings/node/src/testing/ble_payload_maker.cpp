// Test build only: makeBlePayload(fields) builds a payload record natively and hands it out the
// way native code hands out every instance.
//   fields = { macAddress?: Buffer, shortName?: string, txPower?: number (-128..127),
//              batteryCharge?: Buffer (5 bytes), temperature?: Buffer (8 bytes),
//              url?: Buffer (18 bytes) }
// A missing or undefined key is an absent field (an empty address for macAddress). The service
// Buffers are whole records taken as they are, so tests can hand in any length byte.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "../convert.h"
#include "../fake_ble/services/service_classes.h"
#include "../registry.h"
#include "fault_injection.h"

namespace zelk {

namespace {

// The value under `key`, or nothing when it is missing or undefined.
Result<std::optional<napi_value>> read_field(napi_env env, napi_value fields, const char* key) {
  napi_value value = nullptr;
  if (const napi_status status = host::napi_get_named_property(env, fields, key, &value);
      status != napi_ok) {
    return failed(status, std::string("Failed to read the payload field `") + key + "`");
  }
  napi_valuetype type = napi_undefined;
  if (const napi_status status = host::napi_typeof(env, value, &type); status != napi_ok) {
    return failed(status, std::string("Failed to read the payload field `") + key + "`");
  }
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

// Reads `key` with T's converter into `out`, leaving `out` empty when the field is absent.
template <typename T, typename Out>
Outcome read_optional(napi_env env, napi_value fields, const char* key, std::optional<Out>& out) {
  Result<std::optional<napi_value>> field = read_field(env, fields, key);
  if (!field) return field.take_error();
  if (!field->has_value()) return {};
  auto converted = FromJs<T>::read(env, **field);
  if (!converted) return converted.take_error();
  if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    const std::span<const std::uint8_t> bytes = converted->bytes();  // copied: the view ends here
    out.emplace(bytes.begin(), bytes.end());
  } else {
    out.emplace(std::move(*converted));
  }
  return {};
}

template <typename Record>
Outcome read_record(napi_env env, napi_value fields, const char* key, std::optional<Record>& out) {
  Result<std::optional<napi_value>> field = read_field(env, fields, key);
  if (!field) return field.take_error();
  if (!field->has_value()) return {};
  Result<ByteView> view = FromJs<std::span<const std::uint8_t>>::read(env, **field);
  if (!view) return view.take_error();
  const std::span<const std::uint8_t> bytes = view->bytes();
  if (bytes.size() != Record::kSize) {
    return Error(Status::invalid_arg, std::string("The payload field `") + key +
                                          "` must be a Buffer of " + std::to_string(Record::kSize) +
                                          " bytes, not " + std::to_string(bytes.size()));
  }
  typename Record::Bytes record{};
  std::ranges::copy(bytes, record.begin());
  out.emplace(Record::from_bytes(record));
  return {};
}

Result<ble::BlePayload> read_payload(napi_env env, napi_value fields) {
  ble::BlePayload payload;
  std::optional<std::vector<std::uint8_t>> address;
  // Field by field, stopping at the first failure.
  if (Outcome read =
          read_optional<std::span<const std::uint8_t>>(env, fields, "macAddress", address);
      !read) {
    return read.take_error();
  }
  if (address) payload.device_address = std::move(*address);
  if (Outcome read = read_optional<std::string>(env, fields, "shortName", payload.short_name);
      !read) {
    return read.take_error();
  }
  if (Outcome read = read_optional<std::int8_t>(env, fields, "txPower", payload.tx_power); !read) {
    return read.take_error();
  }
  if (Outcome read = read_record(env, fields, "batteryCharge", payload.battery); !read) {
    return read.take_error();
  }
  if (Outcome read = read_record(env, fields, "temperature", payload.temperature); !read) {
    return read.take_error();
  }
  if (Outcome read = read_record(env, fields, "url", payload.url); !read) {
    return read.take_error();
  }
  return payload;
}

napi_value make_ble_payload(napi_env env, napi_callback_info info) {
  const host::FaultSuspension unfaulted;
  Result<CallContext<1>> context = fetch<1>(env, info);
  if (!context) return fail(env, context.take_error());
  napi_valuetype type = napi_undefined;
  if (const napi_status status = host::napi_typeof(env, context->args[0], &type);
      status != napi_ok) {
    return fail(env, failed(status, "Failed to read the payload fields"));
  }
  if (type != napi_object) {
    return fail(env, Error(Status::object_expected, "makeBlePayload takes an object of fields"));
  }
  Result<ble::BlePayload> payload = read_payload(env, context->args[0]);
  if (!payload) return fail(env, payload.take_error());
  return finish(env, create_instance(env, std::move(*payload)));
}

Result<napi_value> build_make_ble_payload(napi_env env) {
  const host::FaultSuspension unfaulted;
  napi_value function = nullptr;
  if (const napi_status status = host::napi_create_function(env, "makeBlePayload", NAPI_AUTO_LENGTH,
                                                            &make_ble_payload, nullptr, &function);
      status != napi_ok) {
    return failed(status, "Failed to create test function");
  }
  return function;
}

}  // namespace

void register_ble_payload_maker(Registry& registry) {
  registry.add_trailing_export("makeBlePayload", &build_make_ble_payload);
}

}  // namespace zelk
