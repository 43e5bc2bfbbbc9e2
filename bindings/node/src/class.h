// The binding frame: turns a class's member table into Node-API callbacks.
//
// A class is described once, as a list of members each naming the record operation behind it:
//
//   ClassBuilder<Battery>(registry)
//       .getter<&Battery::structure>("buffer")
//       .constructor()
//       .accessor<&Battery::level, &Battery::set_level>("data");
//
// Every generated callback runs the same sequence: fetch `this` and the operation's declared
// arguments, unwrap the record, convert the arguments first to last, run the operation, convert
// its result; the first failure is thrown and the callback gives back nothing.
#pragma once

#include <node_api.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "convert.h"
#include "error.h"
#include "host_api.h"
#include "registry.h"

namespace zelk {

// Names a record type's JavaScript class. Specialised by each binding:
//   template <> struct JsClass<Battery> {
//     static constexpr std::string_view name = "BatteryService";
//     static constexpr std::string_view qualified = "fake_ble::services::BatteryService";
//   };
template <typename Record>
struct JsClass;

template <typename Record>
concept BoundRecord = requires {
  { JsClass<Record>::name } -> std::convertible_to<std::string_view>;
  { JsClass<Record>::qualified } -> std::convertible_to<std::string_view>;
};

// Every wrapped record carries the key of its class in front of it, so that unwrapping can refuse
// another class's record without a Node-API call of its own.
struct WrapHeader {
  ClassKey key;
};

template <typename Record>
inline constexpr char class_key_anchor = 0;

template <typename Record>
constexpr ClassKey class_key() {
  return &class_key_anchor<Record>;
}

template <typename Record>
struct Wrapped final : WrapHeader {
  explicit Wrapped(Record value) : WrapHeader{class_key<Record>()}, record(std::move(value)) {}
  Record record;
};

#ifdef ZELK_TEST_BUILD
// Test build only: counts every wrap finaliser that runs, per class.
void count_finalised(ClassKey key);
#endif

// The wrap finaliser: releases the record when the host finalises its object.
template <typename Record>
void finalise_wrapped(napi_env, void* data, void*) {
  std::unique_ptr<Wrapped<Record>> owned(
      static_cast<Wrapped<Record>*>(static_cast<WrapHeader*>(data)));
#ifdef ZELK_TEST_BUILD
  count_finalised(class_key<Record>());
#endif
}

// Set while native code creates an instance, so that the constructor callback leaves it alone.
bool constructing_natively();

// Throws `error` and gives the null result of a failed callback.
[[gnu::cold]] inline napi_value fail(napi_env env, Error error) {
  throw_error(env, std::move(error));
  return nullptr;
}

ZELK_INLINE napi_value finish(napi_env env, Result<napi_value> result) {
  if (!result) return fail(env, result.take_error());
  return *result;
}

template <std::size_t N>
struct CallContext {
  napi_value self = nullptr;
  std::array<napi_value, N> args{};
};

[[gnu::cold]] Error fetch_error(napi_status status);

// Fetches `this` and exactly N arguments; missing ones arrive as `undefined`, extra ones are not
// read.
template <std::size_t N>
ZELK_INLINE Result<CallContext<N>> fetch(napi_env env, napi_callback_info info) {
  CallContext<N> context;
  std::size_t argc = N;
  if (const napi_status status = host::napi_get_cb_info(
          env, info, &argc, N == 0 ? nullptr : context.args.data(), &context.self, nullptr);
      status != napi_ok) [[unlikely]] {
    return fetch_error(status);
  }
  return context;
}

// The failures of fetching and unwrapping, out of line and off the path that every call takes.
[[gnu::cold]] Error unwrap_error(napi_status status, std::string_view class_name);

template <BoundRecord Record>
ZELK_INLINE Result<Record*> unwrap(napi_env env, napi_value self) {
  void* data = nullptr;
  if (const napi_status status = host::napi_unwrap(env, self, &data); status != napi_ok)
      [[unlikely]] {
    return unwrap_error(status, JsClass<Record>::name);
  }
  auto* const header = static_cast<WrapHeader*>(data);
  if (header == nullptr || header->key != class_key<Record>()) [[unlikely]] {
    return unwrap_error(napi_invalid_arg, JsClass<Record>::name);
  }
  return &static_cast<Wrapped<Record>*>(header)->record;
}

// Wraps `wrapped` onto a new instance of the class named `class_name`; the instance takes
// ownership only when the call succeeds.
Result<napi_value> create_instance(napi_env env, std::string_view class_name,
                                   std::string_view qualified, WrapHeader* wrapped,
                                   napi_finalize finalise);

// Creates a JavaScript instance of the record's class around `record` (a fresh value, never
// shared).
template <BoundRecord Record>
Result<napi_value> create_instance(napi_env env, Record record) {
  auto wrapped = std::make_unique<Wrapped<Record>>(std::move(record));
  Result<napi_value> instance =
      create_instance(env, JsClass<Record>::name, JsClass<Record>::qualified, wrapped.get(),
                      &finalise_wrapped<Record>);
  if (instance) static_cast<void>(wrapped.release());
  return instance;
}

// A record returned by an operation goes to JavaScript as a new instance of its class.
template <BoundRecord Record>
struct ToJs<Record> {
  static Result<napi_value> make(napi_env env, const Record& record) {
    return create_instance(env, Record(record));
  }
};

namespace detail {

template <typename Arg>
using Holder =
    std::remove_cvref_t<decltype(FromJs<std::remove_cvref_t<Arg>>::read(nullptr, nullptr).value())>;

template <typename Arg>
ZELK_INLINE bool convert_into(napi_env env, napi_value value, std::optional<Holder<Arg>>& slot,
                              std::optional<Error>& error) {
  auto converted = FromJs<std::remove_cvref_t<Arg>>::read(env, value);
  if (!converted) {
    error.emplace(converted.take_error());
    return false;
  }
  slot.emplace(std::move(converted.value()));
  return true;
}

// Converts the arguments first to last, stopping at the first failure, then runs the operation.
// The holders (byte-string views among them) are released after the result or error is out.
template <auto Op, typename Ret, typename... Args, typename Target, std::size_t N, std::size_t... I>
napi_value convert_and_run(napi_env env, Target& target, const std::array<napi_value, N>& args,
                           std::index_sequence<I...>) {
  std::tuple<std::optional<Holder<Args>>...> holders;
  std::optional<Error> error;
  if (!(convert_into<Args>(env, args[I], std::get<I>(holders), error) && ...)) {
    return fail(env, std::move(*error));
  }
  if constexpr (std::is_void_v<Ret>) {
    std::invoke(Op, target, static_cast<Args>(*std::get<I>(holders))...);
    return finish(env, ToJs<Nothing>::make(env));
  } else {
    return finish(env,
                  ToJs<std::remove_cvref_t<Ret>>::make(
                      env, std::invoke(Op, target, static_cast<Args>(*std::get<I>(holders))...)));
  }
}

// What a bound operation is: the record it works on, its result and its parameters.
template <typename F>
struct Operation;

template <typename R, typename C, typename... A>
struct Operation<R (C::*)(A...)> {
  using Record = C;
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <typename R, typename C, typename... A>
struct Operation<R (C::*)(A...) const> : Operation<R (C::*)(A...)> {};

template <typename R, typename C, typename... A>
struct Operation<R (C::*)(A...) noexcept> : Operation<R (C::*)(A...)> {};

template <typename R, typename C, typename... A>
struct Operation<R (C::*)(A...) const noexcept> : Operation<R (C::*)(A...)> {};

// A free function whose first parameter is the record.
template <typename R, typename C, typename... A>
struct Operation<R (*)(C&, A...)> {
  using Record = std::remove_const_t<C>;
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <typename R, typename C, typename... A>
struct Operation<R (*)(C&, A...) noexcept> : Operation<R (*)(C&, A...)> {};

template <auto Op, typename Record, typename Ret, typename... Args>
ZELK_INLINE napi_value run_member(napi_env env, napi_callback_info info, std::tuple<Args...>*) {
  Result<CallContext<sizeof...(Args)>> context = fetch<sizeof...(Args)>(env, info);
  if (!context) return fail(env, context.take_error());
  Result<Record*> record = unwrap<Record>(env, context->self);
  if (!record) return fail(env, record.take_error());
  return convert_and_run<Op, Ret, Args...>(env, **record, context->args,
                                           std::index_sequence_for<Args...>{});
}

}  // namespace detail

// The callback of one class member: getter, setter or method alike.
template <auto Op>
napi_value member_callback(napi_env env, napi_callback_info info) {
  using Traits = detail::Operation<decltype(Op)>;
  return detail::run_member<Op, typename Traits::Record, typename Traits::Ret>(
      env, info, static_cast<typename Traits::Args*>(nullptr));
}

namespace detail {

template <typename F>
struct Function;

template <typename R, typename... A>
struct Function<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <typename R, typename... A>
struct Function<R (*)(A...) noexcept> : Function<R (*)(A...)> {};

// A free function runs as a member of nothing: the target is ignored.
struct NoTarget {};

template <auto Op>
struct Unbound {
  template <typename... A>
  decltype(auto) operator()(NoTarget&, A&&... args) const {
    return std::invoke(Op, std::forward<A>(args)...);
  }
};

template <auto Op, typename Ret, typename... Args>
ZELK_INLINE napi_value run_function(napi_env env, napi_callback_info info, std::tuple<Args...>*) {
  Result<CallContext<sizeof...(Args)>> context = fetch<sizeof...(Args)>(env, info);
  if (!context) return fail(env, context.take_error());
  NoTarget target;
  return convert_and_run<Unbound<Op>{}, Ret, Args...>(env, target, context->args,
                                                      std::index_sequence_for<Args...>{});
}

}  // namespace detail

// The callback of a plain exported function: the same sequence as a member's, without `this`.
template <auto Op>
napi_value function_callback(napi_env env, napi_callback_info info) {
  using Traits = detail::Function<decltype(Op)>;
  return detail::run_function<Op, typename Traits::Ret>(
      env, info, static_cast<typename Traits::Args*>(nullptr));
}

// The constructor callback: wraps a record made by `Make` into `this`, except while native code is
// creating an instance, which wraps its own record afterwards.
template <BoundRecord Record, Record (*Make)()>
napi_value constructor_callback(napi_env env, napi_callback_info info) {
  if (constructing_natively()) return nullptr;
  Result<CallContext<0>> context = fetch<0>(env, info);
  if (!context) return fail(env, context.take_error());
  auto wrapped = std::make_unique<Wrapped<Record>>(Make());
  if (const napi_status status =
          host::napi_wrap(env, context->self, static_cast<WrapHeader*>(wrapped.get()),
                          &finalise_wrapped<Record>, nullptr, nullptr);
      status != napi_ok) {
    return fail(env, failed(status, "Failed to initialize class `" +
                                        std::string(JsClass<Record>::name) + "`"));
  }
  static_cast<void>(wrapped.release());  // the wrap's finaliser owns the record now
  return context->self;
}

template <typename Record>
Record default_record() {
  return Record{};
}

// Records the members of one class, in the order in which they are listed.
template <BoundRecord Record>
class ClassBuilder {
 public:
  explicit ClassBuilder(Registry& registry)
      : entry_(registry.class_entry(class_key<Record>(), JsClass<Record>::name)) {}

  template <auto Get>
  ClassBuilder& getter(std::string_view name) {
    entry_.properties.push_back({.name = std::string(name), .getter = &member_callback<Get>});
    return *this;
  }

  template <auto Get, auto Set>
  ClassBuilder& accessor(std::string_view name) {
    entry_.properties.push_back({.name = std::string(name),
                                 .getter = &member_callback<Get>,
                                 .setter = &member_callback<Set>});
    return *this;
  }

  template <auto Op>
  ClassBuilder& method(std::string_view name) {
    entry_.properties.push_back({.name = std::string(name), .method = &member_callback<Op>});
    return *this;
  }

  template <Record (*Make)() = &default_record<Record>>
  ClassBuilder& constructor() {
    entry_.properties.push_back({.name = "constructor",
                                 .method = &constructor_callback<Record, Make>,
                                 .is_constructor = true});
    return *this;
  }

 private:
  ClassEntry& entry_;
};

}  // namespace zelk
