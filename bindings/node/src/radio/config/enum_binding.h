// The radio enumerations in JavaScript: plain objects of member numbers, and the conversions of
// their members, which cross the boundary as bare numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../convert.h"
#include "enums.h"

namespace zelk {

template <typename Enum>
struct EnumNames;

template <>
struct EnumNames<radio::PaLevel> {
  static constexpr std::string_view name = "PaLevel";
  static constexpr std::array<std::string_view, 4> members = {"Min", "Low", "High", "Max"};
};

template <>
struct EnumNames<radio::DataRate> {
  static constexpr std::string_view name = "DataRate";
  static constexpr std::array<std::string_view, 3> members = {"Mbps1", "Mbps2", "Kbps250"};
};

template <>
struct EnumNames<radio::CrcLength> {
  static constexpr std::string_view name = "CrcLength";
  static constexpr std::array<std::string_view, 3> members = {"Disabled", "Bit8", "Bit16"};
};

template <>
struct EnumNames<radio::FifoState> {
  static constexpr std::string_view name = "FifoState";
  static constexpr std::array<std::string_view, 3> members = {"Full", "Empty", "Occupied"};
};

template <typename Enum>
concept NamedEnum = requires {
  EnumNames<Enum>::name;
  EnumNames<Enum>::members;
};

namespace detail {

Error enum_read_error(std::string_view enum_name, Error inner);
Error enum_range_error(std::string_view enum_name, std::int32_t number);

// Builds the object of one enumeration: one number property per member, in declaration order.
Result<napi_value> build_enum_object(napi_env env, std::string_view enum_name,
                                     const std::string_view* members, std::size_t count);

}  // namespace detail

// A member is read as a signed 32-bit number and must be below the member count.
template <NamedEnum Enum>
struct FromJs<Enum> {
  ZELK_INLINE static Result<Enum> read(napi_env env, napi_value value) {
    Result<std::int32_t> number = FromJs<std::int32_t>::read(env, value);
    if (!number) return detail::enum_read_error(EnumNames<Enum>::name, number.take_error());
    if (static_cast<std::uint32_t>(*number) >= EnumNames<Enum>::members.size()) {
      return detail::enum_range_error(EnumNames<Enum>::name, *number);
    }
    return static_cast<Enum>(*number);
  }
};

template <NamedEnum Enum>
struct ToJs<Enum> {
  ZELK_INLINE static Result<napi_value> make(napi_env env, Enum member) {
    return ToJs<std::int32_t>::make(env, static_cast<std::int32_t>(member));
  }
};

template <NamedEnum Enum>
Result<napi_value> build_enum_object(napi_env env) {
  return detail::build_enum_object(env, EnumNames<Enum>::name, EnumNames<Enum>::members.data(),
                                   EnumNames<Enum>::members.size());
}

}  // namespace zelk
