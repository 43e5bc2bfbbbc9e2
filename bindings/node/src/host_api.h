// Node-API functions, bound by name from the host process.
//
// The addon never links against Node-API symbols directly. Every call goes through one table of
// function pointers that `bind_host_api()` fills from the host's own symbols at each module
// registration. A function the host lacks is replaced by a fallback that reports itself on
// standard error and fails. The table is also the seam through which the test build makes any
// chosen call fail.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

// Every Node-API function the addon calls, in one list.
#define ZELK_HOST_API_FUNCTIONS(X)     \
  X(napi_acquire_threadsafe_function)  \
  X(napi_add_env_cleanup_hook)         \
  X(napi_call_function)                \
  X(napi_call_threadsafe_function)     \
  X(napi_coerce_to_bool)               \
  X(napi_coerce_to_string)             \
  X(napi_create_array_with_length)     \
  X(napi_create_buffer)                \
  X(napi_create_buffer_copy)           \
  X(napi_create_double)                \
  X(napi_create_error)                 \
  X(napi_create_external)              \
  X(napi_create_external_buffer)       \
  X(napi_create_function)              \
  X(napi_create_int32)                 \
  X(napi_create_int64)                 \
  X(napi_create_object)                \
  X(napi_create_promise)               \
  X(napi_create_reference)             \
  X(napi_create_string_utf8)           \
  X(napi_create_threadsafe_function)   \
  X(napi_create_uint32)                \
  X(napi_define_class)                 \
  X(napi_define_properties)            \
  X(napi_delete_reference)             \
  X(napi_get_and_clear_last_exception) \
  X(napi_get_array_length)             \
  X(napi_get_boolean)                  \
  X(napi_get_buffer_info)              \
  X(napi_get_cb_info)                  \
  X(napi_get_element)                  \
  X(napi_get_global)                   \
  X(napi_get_instance_data)            \
  X(napi_get_named_property)           \
  X(napi_get_null)                     \
  X(napi_get_reference_value)          \
  X(napi_get_undefined)                \
  X(napi_get_value_bool)               \
  X(napi_get_value_double)             \
  X(napi_get_value_external)           \
  X(napi_get_value_int32)              \
  X(napi_get_value_int64)              \
  X(napi_get_value_string_utf8)        \
  X(napi_get_value_uint32)             \
  X(napi_is_array)                     \
  X(napi_is_buffer)                    \
  X(napi_is_error)                     \
  X(napi_is_exception_pending)         \
  X(napi_new_instance)                 \
  X(napi_ref_threadsafe_function)      \
  X(napi_reference_unref)              \
  X(napi_reject_deferred)              \
  X(napi_release_threadsafe_function)  \
  X(napi_remove_env_cleanup_hook)      \
  X(napi_resolve_deferred)             \
  X(napi_set_element)                  \
  X(napi_set_instance_data)            \
  X(napi_set_named_property)           \
  X(napi_throw)                        \
  X(napi_throw_error)                  \
  X(napi_typeof)                       \
  X(napi_unref_threadsafe_function)    \
  X(napi_unwrap)                       \
  X(napi_wrap)

namespace zelk::host {

enum class Slot : std::size_t {
#define ZELK_HOST_API_SLOT(name) name,
  ZELK_HOST_API_FUNCTIONS(ZELK_HOST_API_SLOT)
#undef ZELK_HOST_API_SLOT
      count
};

inline constexpr std::size_t kSlotCount = static_cast<std::size_t>(Slot::count);

// The name of the Node-API function behind each slot, for the fallback's message and the test
// build's fault control.
extern const char* const kSlotNames[kSlotCount];

// The bound function pointers. Relaxed atomics: registrations on several threads may rebind at
// the same moment, always to the same values, and a call needs no ordering beyond the pointer.
struct Table {
// The name is a member's and a global's: it cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define ZELK_HOST_API_POINTER(name) std::atomic<decltype(&::name)> name{nullptr};
  ZELK_HOST_API_FUNCTIONS(ZELK_HOST_API_POINTER)
#undef ZELK_HOST_API_POINTER
};

extern Table table;

// Fills the table from the host process. Safe to call from several threads at once.
void bind_host_api();

#ifdef ZELK_FAULT_INJECTION
// Where a call was written. Made from the compiler builtins rather than std::source_location,
// which clang before 15 cannot provide with libstdc++; as a default argument it names the caller.
struct CallSite {
  const char* file;
  unsigned line;
  const char* function;

  static constexpr CallSite here(const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE(),
                                 const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

// Test build only: consulted before every call. Gives napi_ok to let the call through, or the
// status the call is to fail with (having thrown a real exception first for
// napi_pending_exception).
napi_status injected_status(Slot slot, napi_env env, const CallSite& site);
#endif

template <Slot S, auto Member,
          typename Fn = typename std::remove_cvref_t<decltype(table.*Member)>::value_type>
struct Call;

// One callable object per Node-API function: `host::napi_get_cb_info(env, ...)` takes exactly the
// parameters of the real function and forwards them through the table.
template <Slot S, auto Member, typename... Rest>
struct Call<S, Member, napi_status (*)(napi_env, Rest...)> {
#ifdef ZELK_FAULT_INJECTION
  napi_status operator()(napi_env env, Rest... rest,
                         const CallSite& site = CallSite::here()) const {
    if (const napi_status status = injected_status(S, env, site); status != napi_ok) return status;
    return (table.*Member).load(std::memory_order_relaxed)(env, rest...);
  }
#else
  napi_status operator()(napi_env env, Rest... rest) const {
    return (table.*Member).load(std::memory_order_relaxed)(env, rest...);
  }
#endif
};

// The thread-safe function calls take the function rather than an environment, and may run on
// any thread; the test build's seam sees them with no environment.
template <Slot S, auto Member, typename... Rest>
struct Call<S, Member, napi_status (*)(napi_threadsafe_function, Rest...)> {
#ifdef ZELK_FAULT_INJECTION
  napi_status operator()(napi_threadsafe_function function, Rest... rest,
                         const CallSite& site = CallSite::here()) const {
    if (const napi_status status = injected_status(S, nullptr, site); status != napi_ok) {
      return status;
    }
    return (table.*Member).load(std::memory_order_relaxed)(function, rest...);
  }
#else
  napi_status operator()(napi_threadsafe_function function, Rest... rest) const {
    return (table.*Member).load(std::memory_order_relaxed)(function, rest...);
  }
#endif
};

#define ZELK_HOST_API_CALLER(name) inline constexpr Call<Slot::name, &Table::name> name{};
ZELK_HOST_API_FUNCTIONS(ZELK_HOST_API_CALLER)
#undef ZELK_HOST_API_CALLER

}  // namespace zelk::host
