// The `zelk_node/air` module: the native half of advertising frames and their decoding. Its
// exports are the low-level operations behind lib/air.js, which checks the options, shapes the
// results and gives the public functions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../class.h"
#include "../registry.h"
#include "air_scratch.h"
#include "ble/air/advertising.h"

namespace zelk {

namespace {

namespace air = ble::air;

std::optional<air::AdvertisingPdu> advertising_pdu(std::uint8_t header,
                                                   std::span<const std::uint8_t> address,
                                                   std::span<const std::uint8_t> data) {
  if (address.size() != air::kAddressSize) return std::nullopt;
  air::AdvertisingPdu pdu;
  pdu.type = static_cast<air::PduType>(header & air::kPduTypeMask);
  pdu.random_address = (header & air::kTxAddBit) != 0;
  std::ranges::copy(address, pdu.address.begin());
  pdu.data = data;
  return pdu;
}

// The radio payload of `payload_length` bytes for one channel; null when the data does not fit,
// the address is not six bytes or the channel is not 0 to 39.
std::optional<std::vector<std::uint8_t>> encode(std::uint8_t header,
                                                std::span<const std::uint8_t> address,
                                                std::span<const std::uint8_t> data,
                                                std::uint8_t channel, std::uint8_t payload_length) {
  const std::optional<air::AdvertisingPdu> pdu = advertising_pdu(header, address, data);
  if (!pdu) return std::nullopt;
  std::vector<std::uint8_t> frame(payload_length);
  if (air::encode_frame(*pdu, channel, frame) != air::EncodeError::none) return std::nullopt;
  return frame;
}

// The PDU and CRC in air order, as a capture records them; null for a bad address or data longer
// than a PDU holds.
std::optional<std::vector<std::uint8_t>> air_pdu(std::uint8_t header,
                                                 std::span<const std::uint8_t> address,
                                                 std::span<const std::uint8_t> data) {
  const std::optional<air::AdvertisingPdu> pdu = advertising_pdu(header, address, data);
  if (!pdu || data.size() > 255 - air::kAddressSize) return std::nullopt;
  std::vector<std::uint8_t> bytes(air::kFrameOverhead + data.size());
  bytes.resize(air::write_air_pdu(*pdu, bytes));
  return bytes;
}

// The PDU and CRC of a received frame in air order, whatever its CRC; null when its Length does
// not fit what was received or the channel is not 0 to 39.
std::optional<std::vector<std::uint8_t>> dewhiten(std::span<const std::uint8_t> received,
                                                  std::uint8_t channel) {
  std::vector<std::uint8_t> work(received.size());
  const air::DecodedFrame frame = air::decode_frame(received, channel, work);
  if (frame.pdu.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(frame.pdu.begin(), frame.pdu.end());
}

// The decoder works in a scratch Buffer of its own, made with the function and hung on it as
// `decode.scratch`: the function keeps the Buffer alive, so the memory it was given as callback
// data lives as long as anything can call it. A call takes no arguments and gives nothing: the
// inputs and results are in the scratch, and the call costs one Node-API call. The layout of the
// scratch hangs beside it as `decode.layout`.
napi_value decode_callback(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  void* data = nullptr;
  if (const napi_status status = host::napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data);
      status != napi_ok) [[unlikely]] {
    return fail(env, fetch_error(status));
  }
  air_scratch::decode({static_cast<std::uint8_t*>(data), air_scratch::kSize});
  return nullptr;
}

// An object of the entries' names and numbers.
Result<napi_value> layout_object(napi_env env, std::span<const air_scratch::LayoutEntry> entries) {
  napi_value object = nullptr;
  if (const napi_status status = host::napi_create_object(env, &object); status != napi_ok) {
    return failed(status, "Failed to create the decoder's scratch layout");
  }
  for (const air_scratch::LayoutEntry& entry : entries) {
    napi_value number = nullptr;
    if (const napi_status status = host::napi_create_int32(env, entry.value, &number);
        status != napi_ok) {
      return failed(status, "Failed to create the decoder's scratch layout");
    }
    const std::string name(entry.name);
    if (const napi_status status = host::napi_set_named_property(env, object, name.c_str(), number);
        status != napi_ok) {
      return failed(status, "Failed to create the decoder's scratch layout");
    }
  }
  return object;
}

// The scratch layout as `{ offsets, fields, constants }`, from the tables of air_scratch.h.
Result<napi_value> scratch_layout(napi_env env) {
  Result<napi_value> layout = layout_object(env, {});
  if (!layout) return layout;
  const std::array<std::pair<const char*, std::span<const air_scratch::LayoutEntry>>, 3> parts{{
      {"offsets", air_scratch::kOffsets},
      {"fields", air_scratch::kFieldIndices},
      {"constants", air_scratch::kConstants},
  }};
  for (const auto& [name, entries] : parts) {
    Result<napi_value> part = layout_object(env, entries);
    if (!part) return part;
    if (const napi_status status = host::napi_set_named_property(env, *layout, name, *part);
        status != napi_ok) {
      return failed(status, "Failed to create the decoder's scratch layout");
    }
  }
  return layout;
}

Result<napi_value> build_decode(napi_env env) {
  constexpr std::string_view kName = "decode";
  void* memory = nullptr;
  napi_value scratch = nullptr;
  if (const napi_status status =
          host::napi_create_buffer(env, air_scratch::kSize, &memory, &scratch);
      status != napi_ok) {
    return failed(status, "Failed to create the decoder's scratch Buffer");
  }
  std::memset(memory, 0, air_scratch::kSize);
  napi_value function = nullptr;
  if (const napi_status status = host::napi_create_function(env, kName.data(), kName.size(),
                                                            &decode_callback, memory, &function);
      status != napi_ok) {
    return failed(status, "Failed to register function `decode`");
  }
  if (const napi_status status = host::napi_set_named_property(env, function, "scratch", scratch);
      status != napi_ok) {
    return failed(status, "Failed to register function `decode`");
  }
  Result<napi_value> layout = scratch_layout(env);
  if (!layout) return layout;
  if (const napi_status status = host::napi_set_named_property(env, function, "layout", *layout);
      status != napi_ok) {
    return failed(status, "Failed to register function `decode`");
  }
  return function;
}

template <const char* Name, napi_callback Callback>
Result<napi_value> build_function(napi_env env) {
  napi_value function = nullptr;
  if (const napi_status status =
          host::napi_create_function(env, Name, std::strlen(Name), Callback, nullptr, &function);
      status != napi_ok) {
    return failed(status, "Failed to register function `" + std::string(Name) + "`");
  }
  return function;
}

constexpr char kEncode[] = "encode";
constexpr char kAirPdu[] = "airPdu";
constexpr char kDewhiten[] = "dewhiten";

}  // namespace

#ifdef ZELK_TEST_BUILD
void register_test_support(Registry& registry);
#endif

void register_module(Registry& registry) {
  registry.add_export(kEncode, &build_function<kEncode, &function_callback<&encode>>);
  registry.add_export(kAirPdu, &build_function<kAirPdu, &function_callback<&air_pdu>>);
  registry.add_export(kDewhiten, &build_function<kDewhiten, &function_callback<&dewhiten>>);
  registry.add_export("decode", &build_decode);
#ifdef ZELK_TEST_BUILD
  register_test_support(registry);
#endif
}

}  // namespace zelk
