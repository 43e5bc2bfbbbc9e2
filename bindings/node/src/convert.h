// Conversions between JavaScript values and native values, one converter per native type.
//
// `FromJs<T>::read(env, value)` gives a holder that passes as T to a record operation (T itself for
// plain values; a view for byte strings). `ToJs<T>::make(env, value)` gives a new JavaScript value.
// A read is attempted before the value's type is looked at: napi_typeof runs only to name the
// type in the message of a failed read.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "host_api.h"

namespace zelk {

// A caller's Buffer, read in place for the length of one call. The reference keeps the Buffer
// alive until the view is dropped; dropping it releases the reference, throwing on failure.
class ByteView {
 public:
  ByteView() = default;
  ByteView(napi_env env, napi_ref ref, std::span<const std::uint8_t> bytes)
      : env_(env), ref_(ref), bytes_(bytes) {}
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ByteView(ByteView&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)), bytes_(other.bytes_) {}
  ByteView& operator=(ByteView&&) = delete;
  ~ByteView();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Implicit, so that a view is passed as it is wherever bytes are taken.
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  std::span<const std::uint8_t> bytes_;
};

// Bytes owned by native code until they are handed to JavaScript as a Buffer.
class ByteString {
 public:
  explicit ByteString(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return size_; }
  std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* release() { return data_.release(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// Fixed parts of the conversion messages, shared with the enumeration converters.
std::string_view value_type_name(napi_valuetype type);

// The error of a failed number read: the read's status with a message naming the value's type
// and `expected`, or napi_typeof's own status with no message when even that call fails.
[[gnu::cold]] Error number_read_error(napi_env env, napi_value value, napi_status read_status,
                                      std::string_view expected);

template <typename T>
struct FromJs;

template <typename T>
struct ToJs;

namespace detail {

// The failure paths of the conversions below, kept out of line so that the success paths, which
// every accessor runs, stay a Node-API call and a branch.
[[gnu::cold]] Error u8_range_error();
[[gnu::cold]] Error i8_range_error();
[[gnu::cold]] Error bool_read_error(napi_status status);
[[gnu::cold]] Error to_js_error(napi_status status, std::string_view message);
[[gnu::cold]] Error buffer_reference_error(napi_status status);
[[gnu::cold]] Error buffer_info_error(napi_env env, napi_ref ref, napi_status status);
[[gnu::cold]] void drop_failed(napi_env env, napi_status status, bool at_unref);

ZELK_INLINE Result<napi_value> made(napi_status status, napi_value value,
                                    std::string_view failure) {
  if (status != napi_ok) [[unlikely]] {
    return to_js_error(status, failure);
  }
  return value;
}

}  // namespace detail

template <>
struct FromJs<std::uint8_t> {
  ZELK_INLINE static Result<std::uint8_t> read(napi_env env, napi_value value) {
    uint32_t number = 0;
    if (const napi_status status = host::napi_get_value_uint32(env, value, &number);
        status != napi_ok) [[unlikely]] {
      return number_read_error(env, value, status, " into an unsigned 8-bit integer");
    }
    if (number > 0xFF) [[unlikely]] {
      return detail::u8_range_error();
    }
    return static_cast<std::uint8_t>(number);
  }
};

template <>
struct FromJs<std::int8_t> {
  ZELK_INLINE static Result<std::int8_t> read(napi_env env, napi_value value) {
    int32_t number = 0;
    if (const napi_status status = host::napi_get_value_int32(env, value, &number);
        status != napi_ok) [[unlikely]] {
      return number_read_error(env, value, status, " into a signed 8-bit integer");
    }
    if (number != static_cast<std::int8_t>(number)) [[unlikely]] {
      return detail::i8_range_error();
    }
    return static_cast<std::int8_t>(number);
  }
};

template <>
struct FromJs<std::int32_t> {
  ZELK_INLINE static Result<std::int32_t> read(napi_env env, napi_value value) {
    int32_t number = 0;
    if (const napi_status status = host::napi_get_value_int32(env, value, &number);
        status != napi_ok) [[unlikely]] {
      return number_read_error(env, value, status, " into a signed 32-bit integer");
    }
    return number;
  }
};

template <>
struct FromJs<double> {
  ZELK_INLINE static Result<double> read(napi_env env, napi_value value) {
    double number = 0;
    if (const napi_status status = host::napi_get_value_double(env, value, &number);
        status != napi_ok) [[unlikely]] {
      return number_read_error(env, value, status, " into a double");
    }
    return number;
  }
};

// Any value, by JavaScript truthiness.
template <>
struct FromJs<bool> {
  ZELK_INLINE static Result<bool> read(napi_env env, napi_value value) {
    napi_value coerced = nullptr;
    if (const napi_status status = host::napi_coerce_to_bool(env, value, &coerced);
        status != napi_ok) [[unlikely]] {
      return failed(status, {});
    }
    bool result = false;
    if (const napi_status status = host::napi_get_value_bool(env, coerced, &result);
        status != napi_ok) [[unlikely]] {
      return detail::bool_read_error(status);
    }
    return result;
  }
};

// UTF-8 text; the holder is the string itself, which also passes as a std::string_view.
template <>
struct FromJs<std::string> {
  static Result<std::string> read(napi_env env, napi_value value);
};

template <>
struct FromJs<std::string_view> : FromJs<std::string> {};

template <>
struct FromJs<std::span<const std::uint8_t>> {
  ZELK_INLINE static Result<ByteView> read(napi_env env, napi_value value) {
    napi_ref ref = nullptr;
    if (const napi_status status = host::napi_create_reference(env, value, 1, &ref);
        status != napi_ok) [[unlikely]] {
      return detail::buffer_reference_error(status);
    }
    // Node.js 18 and 20 before 20.12 abort the process in napi_get_buffer_info on a value that is
    // no ArrayBufferView, so the host is asked first; napi_is_buffer accepts every ArrayBufferView
    // on all of them, as napi_get_buffer_info does, so each host takes the same values.
    bool is_buffer = false;
    if (const napi_status status = host::napi_is_buffer(env, value, &is_buffer); status != napi_ok)
        [[unlikely]] {
      return detail::buffer_info_error(env, ref, status);
    }
    if (!is_buffer) [[unlikely]] {
      return detail::buffer_info_error(env, ref, napi_invalid_arg);
    }
    void* data = nullptr;
    std::size_t length = 0;
    if (const napi_status status = host::napi_get_buffer_info(env, value, &data, &length);
        status != napi_ok) [[unlikely]] {
      return detail::buffer_info_error(env, ref, status);  // releases the reference just made
    }
    if (data == nullptr) length = 0;
    return ByteView(env, ref, {static_cast<const std::uint8_t*>(data), length});
  }
};

// Gives up the hold on the caller's Buffer: the count first, then the reference itself.
ZELK_INLINE ByteView::~ByteView() {
  if (ref_ == nullptr) return;
  uint32_t count = 0;
  if (const napi_status status = host::napi_reference_unref(env_, ref_, &count); status != napi_ok)
      [[unlikely]] {
    detail::drop_failed(env_, status, true);
    return;
  }
  if (const napi_status status = host::napi_delete_reference(env_, ref_); status != napi_ok)
      [[unlikely]] {
    detail::drop_failed(env_, status, false);
  }
}

template <>
struct ToJs<std::uint8_t> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, std::uint8_t value) {
    napi_value result = nullptr;
    const napi_status status = host::napi_create_uint32(env, value, &result);
    return detail::made(status, result,
                        "Failed to convert an unsigned 8-bit integer into a JavaScript value");
  }
};

template <>
struct ToJs<std::int8_t> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, std::int8_t value) {
    napi_value result = nullptr;
    const napi_status status = host::napi_create_int32(env, value, &result);
    return detail::made(status, result,
                        "Failed to convert a signed 8-bit integer into a JavaScript value");
  }
};

template <>
struct ToJs<std::int32_t> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, std::int32_t value) {
    napi_value result = nullptr;
    const napi_status status = host::napi_create_int32(env, value, &result);
    return detail::made(status, result,
                        "Failed to convert a signed 32-bit integer into a JavaScript value");
  }
};

template <>
struct ToJs<float> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, float value) {
    napi_value result = nullptr;
    const napi_status status = host::napi_create_double(env, static_cast<double>(value), &result);
    return detail::made(status, result,
                        "Failed to convert a single-precision float into a JavaScript value");
  }
};

template <>
struct ToJs<bool> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, bool value) {
    napi_value result = nullptr;
    const napi_status status = host::napi_get_boolean(env, value, &result);
    return detail::made(status, result, "Failed to convert a boolean into a JavaScript value");
  }
};

template <>
struct ToJs<std::string_view> {
  static Result<napi_value> make(napi_env env, std::string_view value);
};

template <>
struct ToJs<std::string> : ToJs<std::string_view> {};

// Nothing: the result of setters and of methods without a value.
struct Nothing {};

template <>
struct ToJs<Nothing> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, Nothing = {}) {
    napi_value result = nullptr;
    const napi_status status = host::napi_get_undefined(env, &result);
    return detail::made(status, result, "Failed to create napi undefined value");
  }
};

// Byte strings go out as a new Buffer that owns a fresh native copy of the bytes.
template <>
struct ToJs<ByteString> {
  static Result<napi_value> make(napi_env env, ByteString bytes);
};

template <>
struct ToJs<std::span<const std::uint8_t>> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, std::span<const std::uint8_t> bytes) {
    return ToJs<ByteString>::make(env, ByteString(bytes));
  }
};

template <std::size_t N>
struct ToJs<std::array<std::uint8_t, N>> {
  ZELK_INLINE static Result<napi_value> make(napi_env env,
                                             const std::array<std::uint8_t, N>& bytes) {
    return ToJs<ByteString>::make(env, ByteString(bytes));
  }
};

template <>
struct ToJs<std::vector<std::uint8_t>> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, const std::vector<std::uint8_t>& bytes) {
    return ToJs<ByteString>::make(env, ByteString(bytes));
  }
};

// An absent optional value is null; a present one converts by its own type's rule.
ZELK_INLINE Result<napi_value> make_null(napi_env env) {
  napi_value result = nullptr;
  const napi_status status = host::napi_get_null(env, &result);
  return detail::made(status, result,
                      "Failed to convert an absent optional value into a JavaScript value");
}

template <typename T>
struct ToJs<std::optional<T>> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, const std::optional<T>& value) {
    if (!value.has_value()) return make_null(env);
    return ToJs<T>::make(env, *value);
  }
};

}  // namespace zelk
