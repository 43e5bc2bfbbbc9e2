/*
 * Turns JavaScript strings into native text, turns native text and bytes into JavaScript values,
 * and builds the messages for conversions that fail. A string read goes straight to the host; only
 * when its first call rejects the value is the type looked at and a description built, which may
 * run script through JSON.stringify or string coercion. Outgoing bytes are handed over in place
 * where the host allows it, so their ownership moves to the Buffer. Failures travel back as Result
 * or Error values, except in drop_failed, which throws into JavaScript because it is called from a
 * destructor.
 */
#include "convert.h"

#include <algorithm>
#include <cstdlib>

#include "host_api.h"

namespace zelk {

namespace {

constexpr std::string_view kReadPrefix = "Failed to convert napi value ";

// Reads a JavaScript string as UTF-8: one call for the length, one for the content.
Result<std::string> read_utf8(napi_env env, napi_value value, napi_status& first_status) {
  std::size_t length = 0;
  first_status = host::napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  // Only this call's status reaches first_status. If the second call fails, first_status stays
  // napi_ok, which is how FromJs<std::string>::read tells a rejected value from a failed copy.
  if (first_status != napi_ok) return failed(first_status, {});
  std::string text(length, '\0');
  std::size_t copied = 0;
  // The buffer is the string's storage including the terminator slot, which receives the NUL.
  if (const napi_status status =
          host::napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
      status != napi_ok) {
    return failed(status, {});
  }
  text.resize(copied);
  return text;
}

// Applies JavaScript's own string coercion, so an object's toString may run here and may throw,
// and a symbol fails.
Result<std::string> string_form(napi_env env, napi_value value) {
  napi_value coerced = nullptr;
  if (const napi_status status = host::napi_coerce_to_string(env, value, &coerced);
      status != napi_ok) {
    return failed(status, {});
  }
  napi_status unused = napi_ok;
  return read_utf8(env, coerced, unused);
}

// A pending exception, caught and held by reference so that it can be thrown again as itself.
Error caught_exception(napi_env env) {
  napi_value exception = nullptr;
  if (const napi_status status = host::napi_get_and_clear_last_exception(env, &exception);
      status != napi_ok) {
    return failed(status, {});
  }
  napi_ref ref = nullptr;
  if (const napi_status status = host::napi_create_reference(env, exception, 1, &ref);
      status != napi_ok) {
    return failed(status, "Create Error reference failed");
  }
  // From here the reference has an owner. It is moved into the Error only after the text has been
  // made; if making the text fails, the message is empty but the exception is still carried.
  ExceptionRef held(env, ref);
  Result<std::string> text = string_form(env, exception);
  return Error(Status::generic_failure, text ? std::move(*text) : std::string(), std::move(held));
}

// Looks up JSON.stringify on the global object at each call, so a script that replaces it changes
// the text.
Result<std::string> json_text(napi_env env, napi_value value) {
  constexpr std::string_view kPropertyFailed = "Failed to get named property";
  napi_value global = nullptr;
  if (const napi_status status = host::napi_get_global(env, &global); status != napi_ok) {
    return failed(status, std::string(kPropertyFailed));
  }
  napi_value json = nullptr;
  if (const napi_status status = host::napi_get_named_property(env, global, "JSON", &json);
      status != napi_ok) {
    return failed(status, std::string(kPropertyFailed));
  }
  napi_value stringify = nullptr;
  if (const napi_status status = host::napi_get_named_property(env, json, "stringify", &stringify);
      status != napi_ok) {
    return failed(status, std::string(kPropertyFailed));
  }
  napi_value receiver = nullptr;
  if (const napi_status status = host::napi_get_undefined(env, &receiver); status != napi_ok) {
    return failed(status, "Get undefined value failed");
  }
  napi_value text = nullptr;
  if (const napi_status status =
          host::napi_call_function(env, receiver, stringify, 1, &value, &text);
      status != napi_ok) {
    // A circular object, for example, makes stringify throw. The exception is cleared and carried
    // in the Error, so throw_error can throw that same object again later.
    bool pending = false;
    if (host::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      return caught_exception(env);
    }
    return failed(status, "Call Function failed");
  }
  // JSON.stringify gives undefined for values it cannot represent; describe that by its string
  // form.
  return string_form(env, text);
}

Result<std::string> function_text(napi_env env, napi_value value) {
  napi_value name = nullptr;
  if (const napi_status status = host::napi_get_named_property(env, value, "name", &name);
      status != napi_ok) {
    return failed(status, "Get function name failed");
  }
  Result<std::string> text = string_form(env, name);
  if (!text) return text;
  // A function named foo gives "function foo(..) "; one with an empty name gives "function
  // anonymous(..) ".
  return std::string("function ") + (text->empty() ? "anonymous" : *text) + "(..) ";
}

// How a value that is not a string is named in the string conversion's message.
Result<std::string> describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = host::napi_typeof(env, value, &type); status != napi_ok) {
    return failed(status, {});
  }
  switch (type) {
    case napi_boolean:
    case napi_number: {
      Result<std::string> text = string_form(env, value);
      if (!text) return text;
      // The number 42 gives "Number 42 ", trailing space included.
      return std::string(value_type_name(type)) + " " + *text + " ";
    }
    case napi_object: {
      Result<std::string> text = json_text(env, value);
      if (!text) return text;
      return "Object " + *text;
    }
    case napi_function:
      return function_text(env, value);
    // The remaining types are named without their value, so null gives "Null". A symbol in
    // particular could not go through string_form.
    default:
      return std::string(value_type_name(type));
  }
}

// Frees an external Buffer's bytes once the Buffer is collected.
void free_bytes(napi_env, void* data, void*) {
  // The array form of unique_ptr is needed: the bytes come from ByteString's array allocation and
  // must be freed with delete[].
  std::unique_ptr<std::uint8_t[]> owned(static_cast<std::uint8_t*>(data));
}

}  // namespace

std::string_view value_type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    // A BigInt lands here too.
    default:
      return "Unknown";
  }
}

// `expected` must begin with a space, as it is appended directly to the type name: a string read
// as a double gives "Failed to convert napi value String into a double".
Error number_read_error(napi_env env, napi_value value, napi_status read_status,
                        std::string_view expected) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = host::napi_typeof(env, value, &type); status != napi_ok) {
    return failed(status, {});
  }
  std::string message(kReadPrefix);
  message += value_type_name(type);
  message += expected;
  return failed(read_status, std::move(message));
}

namespace detail {

// The host call has succeeded by this point, so there is no failing status to pass on and
// generic_failure is used. 256 is such a value: it reads as 32 bits but exceeds 0xFF.
Error u8_range_error() {
  return Error(Status::generic_failure,
               "The 32-bit unsigned value does not fit an unsigned 8-bit integer");
}

// For example, 200 narrows to -56, which differs from 200, so the read is refused rather than
// wrapped.
Error i8_range_error() {
  return Error(Status::generic_failure,
               "The 32-bit signed value does not fit a signed 8-bit integer");
}

Error bool_read_error(napi_status status) {
  return failed(status, "Failed to read the coerced value as a boolean");
}

// Takes a view so that the std::string is built only on failure; the success path in `made`
// allocates nothing for the message.
Error to_js_error(napi_status status, std::string_view message) {
  return failed(status, std::string(message));
}

}  // namespace detail

namespace detail {

void drop_failed(napi_env env, napi_status status, bool at_unref) {
  throw_error(env, failed(status, at_unref ? "Failed to unref Buffer reference in drop"
                                           : "Failed to delete Buffer reference in drop"));
}

Error buffer_reference_error(napi_status status) {
  return failed(status, "Failed to create reference from Buffer");
}

// No ByteView owns the reference yet, so it has to be released here or the Buffer would stay
// alive. The result of that release is ignored, and the caller sees the status that caused the
// failure.
Error buffer_info_error(napi_env env, napi_ref ref, napi_status status) {
  host::napi_delete_reference(env, ref);
  return failed(status, "Failed to get Buffer pointer and length");
}

}  // namespace detail

ByteString::ByteString(std::span<const std::uint8_t> bytes)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
  // The storage was allocated uninitialised; this copy fills all of it.
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

Result<std::string> FromJs<std::string>::read(napi_env env, napi_value value) {
  napi_status read_status = napi_ok;
  Result<std::string> text = read_utf8(env, value, read_status);
  // A failure with read_status still napi_ok came from the second host call, so the value was a
  // string and describing its type would mislead.
  if (text || read_status == napi_ok) return text;

  Result<std::string> description = describe(env, value);
  // When describing fails, that error replaces the read error. A circular object therefore
  // surfaces the exception from JSON.stringify, not the conversion message.
  if (!description) return description.take_error();
  // Passing 42 gives "Failed to convert JavaScript value `Number 42 ` into a UTF-8 string".
  return failed(read_status,
                "Failed to convert JavaScript value `" + *description + "` into a UTF-8 string");
}

Result<napi_value> ToJs<std::string_view>::make(napi_env env, std::string_view value) {
  napi_value result = nullptr;
  // The length is passed explicitly, so the view need not end in a NUL.
  const napi_status status =
      host::napi_create_string_utf8(env, value.data(), value.size(), &result);
  return detail::made(status, result, "Failed to convert a string into a JavaScript value");
}

Result<napi_value> ToJs<ByteString>::make(napi_env env, ByteString bytes) {
  constexpr std::string_view kFailed = "Failed to create napi buffer";
  napi_value result = nullptr;
  // An empty string gets a plain empty Buffer, with no external memory or finaliser involved.
  if (bytes.size() == 0) {
    const napi_status status = host::napi_create_buffer(env, 0, nullptr, &result);
    return detail::made(status, result, kFailed);
  }
  napi_status status = host::napi_create_external_buffer(env, bytes.size(), bytes.data(),
                                                         free_bytes, nullptr, &result);
  if (status == napi_ok) {
    bytes.release();  // the Buffer's finaliser owns the bytes now
    return result;
  }
  // Some hosts forbid Buffers over foreign memory. The bytes were not released above, so they are
  // still valid to copy from, and `bytes` frees them on return.
  if (status == napi_no_external_buffers_allowed) {
    status = host::napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &result);
  }
  return detail::made(status, result, kFailed);
}

}  // namespace zelk
