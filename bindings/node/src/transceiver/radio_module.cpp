// The `zelk_node/radio` module: the native half of openRadio(). Its exports are low-level
// functions over a radio handle (an external); lib/radio.js checks the options, shapes the results
// and gives the public objects.
//
// A handle belongs to the environment that opened it. The device thread hands its results to that
// environment through one thread-safe function per handle, which is referenced only while a send,
// advertising or scanning is under way, so that an idle open radio keeps no process alive.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../class.h"
#include "../registry.h"
#include "device.h"

namespace zelk {

namespace {

using transceiver::Device;
using transceiver::Frame;
using transceiver::Heard;

std::string_view code_name(radio::ErrorCode code) {
  switch (code) {
    case radio::ErrorCode::NoDevice:
      return "NoDevice";
    case radio::ErrorCode::PermissionDenied:
      return "PermissionDenied";
    case radio::ErrorCode::LineBusy:
      return "LineBusy";
    case radio::ErrorCode::NoTransceiver:
      return "NoTransceiver";
    case radio::ErrorCode::Unsupported:
      return "Unsupported";
    case radio::ErrorCode::TransmitTimeout:
      return "TransmitTimeout";
    case radio::ErrorCode::Closed:
      return "Closed";
    case radio::ErrorCode::InvalidArg:
      return "InvalidArg";
    case radio::ErrorCode::Busy:
      return "Busy";
    case radio::ErrorCode::IoError:
      return "IoError";
  }
  return "IoError";
}

// A JavaScript Error with the radio error's code; null when even that cannot be made.
napi_value make_error(napi_env env, const radio::Error& error) {
  const std::string_view code = code_name(error.code);
  napi_value code_value = nullptr;
  napi_value message = nullptr;
  napi_value made = nullptr;
  if (host::napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      host::napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) !=
          napi_ok ||
      host::napi_create_error(env, code_value, message, &made) != napi_ok) {
    return nullptr;
  }
  return made;
}

// Throws the radio error; with the host's own error maker should this one's not be had, so that a
// failure never returns as a success.
napi_value throw_radio_error(napi_env env, const radio::Error& error) {
  if (const napi_value made = make_error(env, error);
      made != nullptr && host::napi_throw(env, made) == napi_ok) {
    return nullptr;
  }
  const std::string code(code_name(error.code));
  host::napi_throw_error(env, code.c_str(), error.message.c_str());
  return nullptr;
}

// What the device thread hands to JavaScript.
struct Message {
  enum class Kind { settled, advertising_ended, frames, scan_ended };
  Kind kind = Kind::settled;
  std::uint32_t id = 0;
  radio::Status status;
  std::vector<Heard> frames;
};

// The frames the device thread may have handed over and JavaScript not yet taken; more are dropped
// and counted.
constexpr std::size_t kPendingFramesBound = 4096;

struct Handle {
  napi_env env = nullptr;
  std::unique_ptr<Device> device;
  napi_threadsafe_function tsfn = nullptr;
  bool released = false;  // the thread-safe function, by close or teardown
  bool hooked = false;    // the env cleanup hook is registered, and owns the handle too
  int owners = 2;         // the external, the thread-safe function, and the hook while hooked
  int busy = 0;           // sends, advertising and scanning under way: they reference the tsfn
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, napi_deferred> deferreds;
  napi_ref advertising_callback = nullptr;
  napi_ref frames_callback = nullptr;
  napi_ref scan_end_callback = nullptr;
  std::atomic<std::size_t> pending_frames{0};
  std::atomic<std::uint64_t> dropped_frames{0};

  // Hands a message to JavaScript; gives whether it went. The queue has no bound, so a refusal is
  // the function closing, or a passing failure that the next attempt may not meet.
  bool post(Message message) const {
    constexpr int kAttempts = 3;
    auto owned = std::make_unique<Message>(std::move(message));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const napi_status status =
          host::napi_call_threadsafe_function(tsfn, owned.get(), napi_tsfn_nonblocking);
      if (status == napi_ok) {
        static_cast<void>(owned.release());  // call_js owns it now
        return true;
      }
      if (status == napi_closing) break;
    }
    return false;
  }
};

void drop_owner(Handle* handle) {
  if (--handle->owners == 0) std::unique_ptr<Handle> gone(handle);
}

// Before a job is queued: while any is under way, the thread-safe function keeps the process
// alive for its results. Fails when it cannot.
Result<Nothing> start_work(napi_env env, Handle& handle) {
  if (handle.busy == 0) {
    if (const napi_status status = host::napi_ref_threadsafe_function(env, handle.tsfn);
        status != napi_ok) {
      return failed(status, "Failed to keep the process alive for the radio's work");
    }
  }
  ++handle.busy;
  return Nothing{};
}

void end_work(napi_env env, Handle& handle) {
  if (--handle.busy == 0 && !handle.released) {
    host::napi_unref_threadsafe_function(env, handle.tsfn);
  }
}

void drop_reference(napi_env env, napi_ref& ref) {
  if (ref != nullptr) host::napi_delete_reference(env, std::exchange(ref, nullptr));
}

// Some value, for an argument that must be one: undefined, else null, else the global object.
napi_value some_value(napi_env env) {
  napi_value value = nullptr;
  if (host::napi_get_undefined(env, &value) == napi_ok) return value;
  if (host::napi_get_null(env, &value) == napi_ok) return value;
  if (host::napi_get_global(env, &value) == napi_ok) return value;
  return nullptr;
}

// The error of a failed job; one that cannot be made is some other value, which JavaScript takes
// for a failure whose error was lost.
napi_value failure_value(napi_env env, const radio::Error& error) {
  const napi_value made = make_error(env, error);
  return made != nullptr ? made : some_value(env);
}

// Whether an exception is pending; asked twice, and taken as pending should it not be answered.
bool exception_pending(napi_env env) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool pending = false;
    if (host::napi_is_exception_pending(env, &pending) == napi_ok) return pending;
  }
  return true;
}

// Calls a callback with the global object as its receiver; false when it could not be called. A
// callback that throws was called: its exception is left pending for the host to report.
bool call_back(napi_env env, napi_ref callback, std::size_t argc, const napi_value* argv) {
  napi_value function = nullptr;
  napi_value global = nullptr;
  if (host::napi_get_reference_value(env, callback, &function) != napi_ok || function == nullptr ||
      host::napi_get_global(env, &global) != napi_ok || exception_pending(env)) {
    return false;
  }
  napi_value ignored = nullptr;
  const napi_status status = host::napi_call_function(env, global, function, argc, argv, &ignored);
  return status == napi_ok || status == napi_pending_exception;
}

// The pending exception, cleared; null when there is none.
napi_value take_exception(napi_env env) {
  napi_value exception = nullptr;
  if (!exception_pending(env) ||
      host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return nullptr;
  }
  return exception;
}

// Hands a result to JavaScript through `step`, whatever went wrong before: an exception pending
// from before, or left by a failed call of the step, is set aside while the step is made (a second
// time should the first fail) and thrown again after. A step that fails twice is reported as an
// uncaught error: a promise or a callback left waiting would hang its caller.
template <typename Step>
void hand_over(napi_env env, Step&& step) {
  napi_value earlier = take_exception(env);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (step()) {
      if (earlier != nullptr) host::napi_throw(env, earlier);
      return;
    }
    const napi_value left = take_exception(env);
    if (earlier == nullptr) earlier = left;
  }
  if (earlier != nullptr) {
    host::napi_throw(env, earlier);
  } else {
    host::napi_throw_error(env, "IoError", "Failed to hand a radio result to JavaScript");
  }
}

// Ends advertising or a scan: its callback is called with no arguments for success, or with the
// failure.
void call_ending(napi_env env, napi_ref callback, const radio::Status& status) {
  if (callback == nullptr) return;
  hand_over(env, [&] {
    if (!status) return call_back(env, callback, 0, nullptr);
    const napi_value argv[] = {failure_value(env, *status)};
    return argv[0] != nullptr && call_back(env, callback, 1, argv);
  });
  host::napi_delete_reference(env, callback);
}

// The frames of a batch in one Buffer, so that a batch costs one allocation whatever its size. A
// frame's record: its time as a double in the host's byte order, its RF channel, its length and
// its 32 payload bytes, padded so that every time is 8-byte aligned for a Float64Array over it.
constexpr std::size_t kTimeBytes = sizeof(double);
constexpr std::size_t kFrameRecord = 48;
static_assert(kFrameRecord % kTimeBytes == 0 && kFrameRecord >= kTimeBytes + 2 + 32);

bool batch_buffer(napi_env env, const std::vector<Heard>& frames, napi_value& bytes) {
  void* data = nullptr;
  if (host::napi_create_buffer(env, frames.size() * kFrameRecord, &data, &bytes) != napi_ok) {
    return false;
  }
  auto* const records = static_cast<std::uint8_t*>(data);
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const Heard& heard = frames[index];
    std::uint8_t* const at = records + index * kFrameRecord;
    std::memcpy(at, &heard.time_ms, kTimeBytes);
    at[kTimeBytes] = heard.frame.rf_channel;
    at[kTimeBytes + 1] = heard.frame.length;
    std::memcpy(at + kTimeBytes + 2, heard.frame.payload.data(), heard.frame.payload.size());
    std::memset(at + kTimeBytes + 2 + heard.frame.payload.size(), 0,
                kFrameRecord - kTimeBytes - 2 - heard.frame.payload.size());
  }
  return true;
}

// Runs on the JavaScript thread for each message; with no environment when it is torn down.
void call_js(napi_env env, napi_value, void* context, void* data) {
  const std::unique_ptr<Message> message(static_cast<Message*>(data));
  auto* const handle = static_cast<Handle*>(context);
  if (env == nullptr || message == nullptr) return;
  switch (message->kind) {
    case Message::Kind::settled: {
      const auto found = handle->deferreds.find(message->id);
      if (found == handle->deferreds.end()) return;
      const napi_deferred deferred = found->second;
      handle->deferreds.erase(found);
      hand_over(env, [&] {
        const napi_value value =
            message->status ? failure_value(env, *message->status) : some_value(env);
        if (value == nullptr) return false;
        return (message->status ? host::napi_reject_deferred(env, deferred, value)
                                : host::napi_resolve_deferred(env, deferred, value)) == napi_ok;
      });
      end_work(env, *handle);
      return;
    }
    case Message::Kind::advertising_ended: {
      const napi_ref callback = std::exchange(handle->advertising_callback, nullptr);
      end_work(env, *handle);
      call_ending(env, callback, message->status);
      return;
    }
    case Message::Kind::frames: {
      handle->pending_frames.fetch_sub(message->frames.size());
      napi_value argv[1] = {};
      if (handle->frames_callback == nullptr) return;
      if (!batch_buffer(env, message->frames, argv[0])) {
        handle->dropped_frames.fetch_add(message->frames.size());
        return;
      }
      hand_over(env, [&] { return call_back(env, handle->frames_callback, 1, argv); });
      return;
    }
    case Message::Kind::scan_ended: {
      const napi_ref callback = std::exchange(handle->scan_end_callback, nullptr);
      drop_reference(env, handle->frames_callback);
      end_work(env, *handle);
      call_ending(env, callback, message->status);
      return;
    }
  }
}

void finalise_tsfn(napi_env, void* data, void*) {
  drop_owner(static_cast<Handle*>(data));
}

void cleanup_hook(void* data);

// Closes the device (the thread stops after its current event; CE low, power down, files closed)
// and lets the thread-safe function go: normally its last messages are still delivered, at
// teardown they are dropped. A function that cannot be let go is tried again by the next close,
// the finaliser or the teardown, and keeps no process alive meanwhile.
napi_status shut_down(Handle& handle, bool at_teardown) {
  handle.device->close();
  if (handle.released) return napi_ok;
  napi_status status = host::napi_release_threadsafe_function(
      handle.tsfn, at_teardown ? napi_tsfn_abort : napi_tsfn_release);
  // Teardown is the last chance, and a host may wait for every thread-safe function to be let
  // go before the environment ends: once more before giving up.
  if (status != napi_ok && at_teardown) {
    status = host::napi_release_threadsafe_function(handle.tsfn, napi_tsfn_abort);
  }
  if (status != napi_ok) {
    if (!at_teardown) host::napi_unref_threadsafe_function(handle.env, handle.tsfn);
    return status;
  }
  handle.released = true;
  // A hook that cannot be removed stays the handle's owner until it runs at teardown.
  if (!at_teardown && handle.hooked &&
      host::napi_remove_env_cleanup_hook(handle.env, &cleanup_hook, &handle) == napi_ok) {
    // Its share only: every caller here acts for the external, which holds one more.
    handle.hooked = false;
    --handle.owners;
  }
  return napi_ok;
}

void cleanup_hook(void* data) {
  auto* const handle = static_cast<Handle*>(data);
  handle->hooked = false;
  static_cast<void>(shut_down(*handle, true));
  drop_owner(handle);
}

void finalise_handle(napi_env, void* data, void*) {
  auto* const handle = static_cast<Handle*>(data);
  static_cast<void>(shut_down(*handle, false));
  drop_owner(handle);
}

template <std::size_t N>
struct Args {
  napi_value self = nullptr;
  std::array<napi_value, N> values{};
};

Result<Handle*> handle_of(napi_env env, napi_value value) {
  void* data = nullptr;
  if (const napi_status status = host::napi_get_value_external(env, value, &data);
      status != napi_ok || data == nullptr) {
    return Error(Status::invalid_arg, "Expected a radio handle");
  }
  return static_cast<Handle*>(data);
}

Result<std::string> read_string(napi_env env, napi_value value) {
  return FromJs<std::string>::read(env, value);
}

Result<std::uint32_t> read_u32(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  if (const napi_status status = host::napi_get_value_uint32(env, value, &number);
      status != napi_ok) {
    return failed(status, "Expected a number");
  }
  return number;
}

Result<std::vector<std::uint8_t>> read_bytes(napi_env env, napi_value value) {
  Result<ByteView> view = FromJs<std::span<const std::uint8_t>>::read(env, value);
  if (!view) return view.take_error();
  const std::span<const std::uint8_t> bytes = view->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<napi_value> element(napi_env env, napi_value array, std::uint32_t index) {
  napi_value value = nullptr;
  if (const napi_status status = host::napi_get_element(env, array, index, &value);
      status != napi_ok) {
    return failed(status, "Failed to read an array element");
  }
  return value;
}

Result<std::uint32_t> array_length(napi_env env, napi_value array) {
  std::uint32_t length = 0;
  if (const napi_status status = host::napi_get_array_length(env, array, &length);
      status != napi_ok) {
    return failed(status, "Expected an array");
  }
  return length;
}

template <std::size_t N>
Result<std::array<napi_value, N>> arguments(napi_env env, napi_callback_info info) {
  Result<CallContext<N>> context = fetch<N>(env, info);
  if (!context) return context.take_error();
  return context->args;
}

// open(spi, speedHz, chip, line) -> handle
napi_value open_radio(napi_env env, napi_callback_info info) {
  auto args = arguments<4>(env, info);
  if (!args) return fail(env, args.take_error());
  transceiver::OpenOptions options;
  Result<std::string> spi = read_string(env, (*args)[0]);
  if (!spi) return fail(env, spi.take_error());
  Result<std::uint32_t> speed = read_u32(env, (*args)[1]);
  if (!speed) return fail(env, speed.take_error());
  Result<std::string> chip = read_string(env, (*args)[2]);
  if (!chip) return fail(env, chip.take_error());
  Result<std::uint32_t> line = read_u32(env, (*args)[3]);
  if (!line) return fail(env, line.take_error());
  options.spi = std::move(*spi);
  options.speed_hz = *speed;
  options.chip = std::move(*chip);
  options.line = *line;

  radio::Expected<std::unique_ptr<transceiver::Driver>> driver = transceiver::open_driver(options);
  if (!driver) return throw_radio_error(env, driver.error());

  auto handle = std::make_unique<Handle>();
  handle->env = env;
  handle->device = std::make_unique<Device>(std::move(*driver));

  napi_value name = nullptr;
  if (const napi_status status = host::napi_create_string_utf8(env, "radio", 5, &name);
      status != napi_ok) {
    return fail(env, failed(status, "Failed to create the radio's name"));
  }
  if (const napi_status status = host::napi_create_threadsafe_function(
          env, nullptr, nullptr, name, 0, 1, handle.get(), &finalise_tsfn, handle.get(), &call_js,
          &handle->tsfn);
      status != napi_ok) {
    return fail(env, failed(status, "Failed to create the radio's thread-safe function"));
  }
  host::napi_unref_threadsafe_function(env, handle->tsfn);
  napi_value external = nullptr;
  if (const napi_status status =
          host::napi_create_external(env, handle.get(), &finalise_handle, nullptr, &external);
      status != napi_ok) {
    // The thread-safe function's finaliser then owns the handle alone.
    handle->owners = 1;
    static_cast<void>(shut_down(*handle, true));
    static_cast<void>(handle.release());
    return fail(env, failed(status, "Failed to create the radio handle"));
  }
  Handle* const owned = handle.release();
  if (const napi_status status = host::napi_add_env_cleanup_hook(env, &cleanup_hook, owned);
      status != napi_ok) {
    // Nothing would close it at teardown: closed now, and the external's finaliser frees it.
    static_cast<void>(shut_down(*owned, false));
    return fail(env, failed(status, "Failed to add the radio's cleanup hook"));
  }
  owned->hooked = true;
  ++owned->owners;
  return external;
}

template <typename F>
napi_value with_handle(napi_env env, napi_callback_info info, F&& body) {
  auto args = arguments<1>(env, info);
  if (!args) return fail(env, args.take_error());
  Result<Handle*> handle = handle_of(env, (*args)[0]);
  if (!handle) return fail(env, handle.take_error());
  return body(**handle);
}

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  if (const napi_status status = host::napi_create_double(env, value, &result); status != napi_ok) {
    return fail(env, failed(status, "Failed to create a number"));
  }
  return result;
}

// hasKbps250(handle) -> boolean
napi_value has_250kbps(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    const radio::Expected<bool> has = handle.device->has_250kbps();
    if (!has) return throw_radio_error(env, has.error());
    return finish(env, ToJs<bool>::make(env, *has));
  });
}

// The flat form of a RadioConfig that JavaScript and the module pass each other: the numbers, then
// the addresses.
enum Setting : std::uint32_t {
  kChannel,
  kPayloadLength,
  kAddressLength,
  kCrcLength,
  kPaLevel,
  kDataRate,
  kLnaEnable,
  kAutoAck,
  kRetryDelay,
  kRetryCount,
  kDynamicPayloads,
  kAckPayloads,
  kAskNoAck,
  kRxDr,
  kTxDs,
  kTxDf,
  kOpenPipes,
  kNumberCount,
  kTxAddress = kNumberCount,
  kPipe0Address,
  kPipe1Address,
  kPipeBytes,
  kSettingCount,
};

Result<radio::RadioConfig> config_from(napi_env env, napi_value settings) {
  std::array<std::uint32_t, kNumberCount> numbers{};
  for (std::uint32_t index = 0; index < kNumberCount; ++index) {
    Result<napi_value> value = element(env, settings, index);
    if (!value) return value.take_error();
    Result<std::uint32_t> read = read_u32(env, *value);
    if (!read) return read.take_error();
    if (*read > 0xFF) return Error(Status::invalid_arg, "A setting is out of range");
    numbers[index] = *read;
  }
  std::array<std::vector<std::uint8_t>, kSettingCount - kNumberCount> addresses;
  for (std::uint32_t index = kNumberCount; index < kSettingCount; ++index) {
    Result<napi_value> value = element(env, settings, index);
    if (!value) return value.take_error();
    Result<std::vector<std::uint8_t>> read = read_bytes(env, *value);
    if (!read) return read.take_error();
    addresses[index - kNumberCount] = std::move(*read);
  }
  const auto byte = [&numbers](Setting setting) {
    return static_cast<std::uint8_t>(numbers[setting]);
  };
  if (byte(kCrcLength) > 2 || byte(kPaLevel) > 3 || byte(kDataRate) > 2) {
    return Error(Status::invalid_arg, "A setting is out of range");
  }
  radio::RadioConfig config;
  config.set_channel(byte(kChannel));
  config.set_payload_length(byte(kPayloadLength));
  config.set_address_length(byte(kAddressLength));
  config.set_crc_length(static_cast<radio::CrcLength>(byte(kCrcLength)));
  config.set_pa_level(static_cast<radio::PaLevel>(byte(kPaLevel)));
  config.set_data_rate(static_cast<radio::DataRate>(byte(kDataRate)));
  config.set_lna_enable(byte(kLnaEnable) != 0);
  // Dynamic payloads first: turning them off also turns acknowledgement payloads off, and those on
  // set every pipe's acknowledgement, which the pipes' own bits then replace.
  config.set_dynamic_payloads(byte(kDynamicPayloads) != 0);
  config.set_ack_payloads(byte(kAckPayloads) != 0);
  config.set_auto_ack(byte(kAutoAck));
  config.set_auto_retries(byte(kRetryDelay), byte(kRetryCount));
  config.set_ask_no_ack(byte(kAskNoAck) != 0);
  config.set_rx_dr(byte(kRxDr) != 0);
  config.set_tx_ds(byte(kTxDs) != 0);
  config.set_tx_df(byte(kTxDf) != 0);
  config.set_tx_address(addresses[kTxAddress - kNumberCount]);
  config.set_rx_address(0, addresses[kPipe0Address - kNumberCount]);
  config.set_rx_address(1, addresses[kPipe1Address - kNumberCount]);
  const std::vector<std::uint8_t>& pipe_bytes = addresses[kPipeBytes - kNumberCount];
  for (std::uint8_t pipe = 2; pipe <= radio::RadioConfig::max_pipe; ++pipe) {
    const std::size_t at = pipe - 2U;
    if (at < pipe_bytes.size()) config.set_rx_address(pipe, std::span(pipe_bytes).subspan(at, 1));
  }
  for (std::uint8_t pipe = 0; pipe <= radio::RadioConfig::max_pipe; ++pipe) {
    if ((byte(kOpenPipes) & (1U << pipe)) == 0) config.close_rx_pipe(pipe);
  }
  return config;
}

Result<napi_value> settings_of(napi_env env, radio::RadioConfig config) {
  napi_value settings = nullptr;
  if (const napi_status status = host::napi_create_array_with_length(env, kSettingCount, &settings);
      status != napi_ok) {
    return failed(status, "Failed to create the settings");
  }
  std::uint8_t open_pipes = 0;
  for (std::uint8_t pipe = 0; pipe <= radio::RadioConfig::max_pipe; ++pipe) {
    if (config.is_rx_pipe_enabled(pipe))
      open_pipes = static_cast<std::uint8_t>(open_pipes | (1U << pipe));
  }
  const std::array<std::uint32_t, kNumberCount> numbers = {
      config.channel(),
      config.payload_length(),
      config.address_length(),
      static_cast<std::uint32_t>(config.crc_length()),
      static_cast<std::uint32_t>(config.pa_level()),
      static_cast<std::uint32_t>(config.data_rate()),
      config.lna_enable() ? 1U : 0U,
      config.auto_ack(),
      config.auto_retry_delay(),
      config.auto_retry_count(),
      config.dynamic_payloads() ? 1U : 0U,
      config.ack_payloads() ? 1U : 0U,
      config.ask_no_ack() ? 1U : 0U,
      config.rx_dr() ? 1U : 0U,
      config.tx_ds() ? 1U : 0U,
      config.tx_df() ? 1U : 0U,
      open_pipes,
  };
  for (std::uint32_t index = 0; index < kNumberCount; ++index) {
    napi_value value = nullptr;
    if (const napi_status status = host::napi_create_uint32(env, numbers[index], &value);
        status != napi_ok) {
      return failed(status, "Failed to create a setting");
    }
    if (const napi_status status = host::napi_set_element(env, settings, index, value);
        status != napi_ok) {
      return failed(status, "Failed to set a setting");
    }
  }
  const radio::Address tx = config.tx_address();
  const radio::Address pipe0 = config.get_rx_address(0);
  const radio::Address pipe1 = config.get_rx_address(1);
  const radio::RadioConfig::Fields& fields = config.fields();
  const std::array<std::span<const std::uint8_t>, 4> addresses = {tx, pipe0, pipe1,
                                                                  fields.pipe_lsb};
  for (std::uint32_t index = 0; index < addresses.size(); ++index) {
    Result<napi_value> bytes = ToJs<std::span<const std::uint8_t>>::make(env, addresses[index]);
    if (!bytes) return bytes.take_error();
    if (const napi_status status =
            host::napi_set_element(env, settings, kNumberCount + index, *bytes);
        status != napi_ok) {
      return failed(status, "Failed to set a setting");
    }
  }
  return settings;
}

// configure(handle, settings)
napi_value configure_radio(napi_env env, napi_callback_info info) {
  auto args = arguments<2>(env, info);
  if (!args) return fail(env, args.take_error());
  Result<Handle*> handle = handle_of(env, (*args)[0]);
  if (!handle) return fail(env, handle.take_error());
  Result<radio::RadioConfig> config = config_from(env, (*args)[1]);
  if (!config) return fail(env, config.take_error());
  if (radio::Status failure = (*handle)->device->configure(*config)) {
    return throw_radio_error(env, *failure);
  }
  return nullptr;
}

// readConfig(handle) -> settings
napi_value read_config(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    radio::Expected<radio::RadioConfig> config = handle.device->read_config();
    if (!config) return throw_radio_error(env, config.error());
    return finish(env, settings_of(env, *config));
  });
}

// status(handle) -> STATUS, fifoStatus(handle) -> FIFO_STATUS
template <radio::Expected<std::uint8_t> (Device::*Read)()>
napi_value read_register(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    const radio::Expected<std::uint8_t> value = ((*handle.device).*Read)();
    if (!value) return throw_radio_error(env, value.error());
    return number(env, *value);
  });
}

Result<napi_value> new_promise(napi_env env, Handle& handle, std::uint32_t& id) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (const napi_status status = host::napi_create_promise(env, &deferred, &promise);
      status != napi_ok) {
    return failed(status, "Failed to create a promise");
  }
  id = handle.next_id++;
  handle.deferreds.emplace(id, deferred);
  return promise;
}

radio::Error closed_error() {
  return {radio::ErrorCode::Closed, "The radio is closed: open it again with openRadio()."};
}

// send(handle, rfChannel, payload) -> promise
napi_value send_payload(napi_env env, napi_callback_info info) {
  auto args = arguments<3>(env, info);
  if (!args) return fail(env, args.take_error());
  Result<Handle*> found = handle_of(env, (*args)[0]);
  if (!found) return fail(env, found.take_error());
  Handle& handle = **found;
  Result<std::uint32_t> rf_channel = read_u32(env, (*args)[1]);
  if (!rf_channel) return fail(env, rf_channel.take_error());
  Result<std::vector<std::uint8_t>> payload = read_bytes(env, (*args)[2]);
  if (!payload) return fail(env, payload.take_error());
  if (handle.released) return throw_radio_error(env, closed_error());
  if (Result<Nothing> started = start_work(env, handle); !started) {
    return fail(env, started.take_error());
  }
  std::uint32_t id = 0;
  Result<napi_value> promise = new_promise(env, handle, id);
  if (!promise) {
    end_work(env, handle);
    return fail(env, promise.take_error());
  }
  Handle* const target = &handle;
  if (radio::Status refused =
          handle.device->send({static_cast<std::uint8_t>(*rf_channel), std::move(*payload)},
                              [target, id](radio::Status outcome) {
                                target->post({Message::Kind::settled, id, std::move(outcome), {}});
                              })) {
    end_work(env, handle);
    const napi_deferred deferred = handle.deferreds[id];
    handle.deferreds.erase(id);
    const napi_value error = failure_value(env, *refused);
    if (error != nullptr && host::napi_reject_deferred(env, deferred, error) == napi_ok) {
      return *promise;
    }
    // Thrown instead; the promise is left unsettled, and nothing holds it.
    return throw_radio_error(env, *refused);
  }
  return *promise;
}

Result<napi_ref> callback_ref(napi_env env, napi_value function) {
  napi_ref ref = nullptr;
  if (const napi_status status = host::napi_create_reference(env, function, 1, &ref);
      status != napi_ok) {
    return failed(status, "Failed to hold a callback");
  }
  return ref;
}

// advertise(handle, [[rfChannel, payload, ...], ...], interval, onEnd)
napi_value start_advertising(napi_env env, napi_callback_info info) {
  auto args = arguments<4>(env, info);
  if (!args) return fail(env, args.take_error());
  Result<Handle*> found = handle_of(env, (*args)[0]);
  if (!found) return fail(env, found.take_error());
  Handle& handle = **found;
  std::vector<std::vector<Frame>> sets;
  Result<std::uint32_t> set_count = array_length(env, (*args)[1]);
  if (!set_count) return fail(env, set_count.take_error());
  for (std::uint32_t set = 0; set < *set_count; ++set) {
    Result<napi_value> flat = element(env, (*args)[1], set);
    if (!flat) return fail(env, flat.take_error());
    Result<std::uint32_t> length = array_length(env, *flat);
    if (!length) return fail(env, length.take_error());
    std::vector<Frame>& frames = sets.emplace_back();
    for (std::uint32_t index = 0; index + 1 < *length; index += 2) {
      Result<napi_value> channel_value = element(env, *flat, index);
      if (!channel_value) return fail(env, channel_value.take_error());
      Result<std::uint32_t> rf_channel = read_u32(env, *channel_value);
      if (!rf_channel) return fail(env, rf_channel.take_error());
      Result<napi_value> payload_value = element(env, *flat, index + 1);
      if (!payload_value) return fail(env, payload_value.take_error());
      Result<std::vector<std::uint8_t>> payload = read_bytes(env, *payload_value);
      if (!payload) return fail(env, payload.take_error());
      frames.push_back({static_cast<std::uint8_t>(*rf_channel), std::move(*payload)});
    }
  }
  if (sets.empty()) return fail(env, Error(Status::invalid_arg, "No frames to advertise"));
  Result<std::uint32_t> interval = read_u32(env, (*args)[2]);
  if (!interval) return fail(env, interval.take_error());
  if (handle.released) return throw_radio_error(env, closed_error());
  Result<napi_ref> callback = callback_ref(env, (*args)[3]);
  if (!callback) return fail(env, callback.take_error());
  if (Result<Nothing> started = start_work(env, handle); !started) {
    napi_ref held = *callback;
    drop_reference(env, held);
    return fail(env, started.take_error());
  }
  Handle* const target = &handle;
  if (radio::Status refused =
          handle.device->advertise(std::move(sets), *interval, [target](radio::Status outcome) {
            target->post({Message::Kind::advertising_ended, 0, std::move(outcome), {}});
          })) {
    end_work(env, handle);
    host::napi_delete_reference(env, *callback);
    return throw_radio_error(env, *refused);
  }
  drop_reference(env, handle.advertising_callback);
  handle.advertising_callback = *callback;
  return nullptr;
}

// scan(handle, rfChannel, onFrames, onEnd)
napi_value start_scan(napi_env env, napi_callback_info info) {
  auto args = arguments<4>(env, info);
  if (!args) return fail(env, args.take_error());
  Result<Handle*> found = handle_of(env, (*args)[0]);
  if (!found) return fail(env, found.take_error());
  Handle& handle = **found;
  Result<std::uint32_t> rf_channel = read_u32(env, (*args)[1]);
  if (!rf_channel) return fail(env, rf_channel.take_error());
  if (handle.released) return throw_radio_error(env, closed_error());
  Result<napi_ref> on_frames = callback_ref(env, (*args)[2]);
  if (!on_frames) return fail(env, on_frames.take_error());
  Result<napi_ref> on_end = callback_ref(env, (*args)[3]);
  if (!on_end) {
    napi_ref held = *on_frames;
    drop_reference(env, held);
    return fail(env, on_end.take_error());
  }
  if (Result<Nothing> started = start_work(env, handle); !started) {
    napi_ref frames_held = *on_frames;
    napi_ref end_held = *on_end;
    drop_reference(env, frames_held);
    drop_reference(env, end_held);
    return fail(env, started.take_error());
  }
  Handle* const target = &handle;
  if (radio::Status refused = handle.device->scan(
          static_cast<std::uint8_t>(*rf_channel),
          [target](std::vector<Heard> frames) {
            // Frames beyond the bound are dropped while JavaScript is behind, and counted.
            const std::size_t pending = target->pending_frames.load();
            if (pending + frames.size() > kPendingFramesBound) {
              const std::size_t room =
                  pending < kPendingFramesBound ? kPendingFramesBound - pending : 0;
              target->dropped_frames.fetch_add(frames.size() - room);
              frames.resize(room);
            }
            if (frames.empty()) return;
            const std::size_t count = frames.size();
            target->pending_frames.fetch_add(count);
            if (!target->post({Message::Kind::frames, 0, std::nullopt, std::move(frames)})) {
              target->pending_frames.fetch_sub(count);
              target->dropped_frames.fetch_add(count);
            }
          },
          [target](radio::Status outcome) {
            target->post({Message::Kind::scan_ended, 0, std::move(outcome), {}});
          })) {
    end_work(env, handle);
    host::napi_delete_reference(env, *on_frames);
    host::napi_delete_reference(env, *on_end);
    return throw_radio_error(env, *refused);
  }
  drop_reference(env, handle.frames_callback);
  drop_reference(env, handle.scan_end_callback);
  handle.frames_callback = *on_frames;
  handle.scan_end_callback = *on_end;
  handle.dropped_frames.store(0);
  return nullptr;
}

// stop(handle): advertising or scanning ends after the current event or poll.
napi_value stop_work(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [](Handle& handle) -> napi_value {
    handle.device->stop();
    return nullptr;
  });
}

// counters(handle) -> [events, recoveries, dropped frames, bus requests]
napi_value counters(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    napi_value array = nullptr;
    const std::array<double, 4> values = {static_cast<double>(handle.device->events()),
                                          static_cast<double>(handle.device->recoveries()),
                                          static_cast<double>(handle.dropped_frames.load()),
                                          static_cast<double>(handle.device->spi_messages())};
    if (const napi_status status = host::napi_create_array_with_length(env, values.size(), &array);
        status != napi_ok) {
      return fail(env, failed(status, "Failed to create the counters"));
    }
    for (std::uint32_t index = 0; index < values.size(); ++index) {
      const napi_value value = number(env, values[index]);
      if (value == nullptr) return nullptr;
      if (const napi_status status = host::napi_set_element(env, array, index, value);
          status != napi_ok) {
        return fail(env, failed(status, "Failed to set a counter"));
      }
    }
    return array;
  });
}

// delays(handle) -> the advDelay of each event so far, in microseconds
napi_value delays(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    const std::vector<std::uint32_t> drawn = handle.device->delays();
    napi_value array = nullptr;
    if (const napi_status status = host::napi_create_array_with_length(env, drawn.size(), &array);
        status != napi_ok) {
      return fail(env, failed(status, "Failed to create the delays"));
    }
    for (std::uint32_t index = 0; index < drawn.size(); ++index) {
      const napi_value value = number(env, drawn[index]);
      if (value == nullptr) return nullptr;
      if (const napi_status status = host::napi_set_element(env, array, index, value);
          status != napi_ok) {
        return fail(env, failed(status, "Failed to set a delay"));
      }
    }
    return array;
  });
}

// close(handle): idempotent. The chip is powered down even when it throws; closing again then
// finishes letting go of the handle's thread-safe function.
napi_value close_radio(napi_env env, napi_callback_info info) {
  return with_handle(env, info, [env](Handle& handle) -> napi_value {
    if (const napi_status status = shut_down(handle, false); status != napi_ok) {
      return fail(env, failed(status, "Failed to close the radio"));
    }
    return nullptr;
  });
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

constexpr char kOpen[] = "open";
constexpr char kHas250[] = "hasKbps250";
constexpr char kConfigure[] = "configure";
constexpr char kReadConfig[] = "readConfig";
constexpr char kStatus[] = "status";
constexpr char kFifo[] = "fifoStatus";
constexpr char kSend[] = "send";
constexpr char kAdvertise[] = "advertise";
constexpr char kScan[] = "scan";
constexpr char kStop[] = "stop";
constexpr char kCounters[] = "counters";
constexpr char kDelays[] = "delays";
constexpr char kClose[] = "close";

}  // namespace

#ifdef ZELK_TEST_BUILD
void register_test_support(Registry& registry);
#endif

void register_module(Registry& registry) {
  registry.add_export(kOpen, &build_function<kOpen, &open_radio>);
  registry.add_export(kHas250, &build_function<kHas250, &has_250kbps>);
  registry.add_export(kConfigure, &build_function<kConfigure, &configure_radio>);
  registry.add_export(kReadConfig, &build_function<kReadConfig, &read_config>);
  registry.add_export(kStatus, &build_function<kStatus, &read_register<&Device::status>>);
  registry.add_export(kFifo, &build_function<kFifo, &read_register<&Device::fifo_status>>);
  registry.add_export(kSend, &build_function<kSend, &send_payload>);
  registry.add_export(kAdvertise, &build_function<kAdvertise, &start_advertising>);
  registry.add_export(kScan, &build_function<kScan, &start_scan>);
  registry.add_export(kStop, &build_function<kStop, &stop_work>);
  registry.add_export(kCounters, &build_function<kCounters, &counters>);
  registry.add_export(kDelays, &build_function<kDelays, &delays>);
  registry.add_export(kClose, &build_function<kClose, &close_radio>);
#ifdef ZELK_TEST_BUILD
  register_test_support(registry);
#endif
}

}  // namespace zelk
