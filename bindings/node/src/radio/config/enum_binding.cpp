/*
 * Builds the JavaScript object that stands for a native enum, and words the errors for a value
 * that cannot be read or matches no variant.
 */
#include "enum_binding.h"

#include "../../host_api.h"

namespace zelk::detail {

// Keeps the inner status, so the JavaScript `code` still names the original cause: an inner
// InvalidArg "x" ends the message with "InvalidArg, x".
Error enum_read_error(std::string_view enum_name, Error inner) {
  const Status status = inner.status();
  return Error(status, "Failed to convert napi value into enum `" + std::string(enum_name) + "`. " +
                           inner.display());
}

Error enum_range_error(std::string_view enum_name, std::int32_t number) {
  return Error(Status::invalid_arg, "value `" + std::to_string(number) +
                                        "` does not match any variant of enum `" +
                                        std::string(enum_name) + "`");
}

// A member's number is its index, so three names get 0, 1 and 2; reordering `members` changes the
// values JavaScript sees.
Result<napi_value> build_enum_object(napi_env env, std::string_view enum_name,
                                     const std::string_view* members, std::size_t count) {
  napi_value object = nullptr;
  if (const napi_status status = host::napi_create_object(env, &object); status != napi_ok) {
    return failed(status, "Failed to create napi object");
  }
  for (std::size_t number = 0; number < count; ++number) {
    Result<napi_value> value = ToJs<std::int32_t>::make(env, static_cast<std::int32_t>(number));
    if (!value) return value;
    // A string_view need not end in a null, which the C string parameter below requires.
    const std::string member(members[number]);
    if (const napi_status status =
            host::napi_set_named_property(env, object, member.c_str(), *value);
        status != napi_ok) {
      return failed(status, "Failed to defined enum `" + std::string(enum_name) + "`");
    }
  }
  return object;
}

}  // namespace zelk::detail
