// The one failure type of the addon, and how it becomes a JavaScript exception.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Every member callback is one function: the frame's steps and the conversions of plain values are
// forced inline into it, so that a call costs the Node-API calls it makes and little else.
#define ZELK_INLINE [[gnu::always_inline]] inline

namespace zelk {

// Node-API statuses by their numbers; every other raw status is `unknown`.
enum class Status : std::uint16_t {
  ok = 0,
  invalid_arg = 1,
  object_expected = 2,
  string_expected = 3,
  name_expected = 4,
  function_expected = 5,
  number_expected = 6,
  boolean_expected = 7,
  array_expected = 8,
  generic_failure = 9,
  pending_exception = 10,
  cancelled = 11,
  escape_called_twice = 12,
  handle_scope_mismatch = 13,
  callback_scope_mismatch = 14,
  queue_full = 15,
  closing = 16,
  bigint_expected = 17,
  date_expected = 18,
  arraybuffer_expected = 19,
  detachable_arraybuffer_expected = 20,
  would_deadlock = 21,
  no_external_buffers_allowed = 22,
  unknown = 1024,
};

Status map_status(napi_status raw);

// The name JavaScript sees as an error's `code`, for example "InvalidArg".
std::string_view status_name(Status status);

// A counted reference to a caught JavaScript exception. Dropping it gives up the count and
// deletes the reference once the count is 0; failures there can only be reported on stderr.
class ExceptionRef {
 public:
  ExceptionRef(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ExceptionRef(const ExceptionRef&) = delete;
  ExceptionRef& operator=(const ExceptionRef&) = delete;
  ExceptionRef(ExceptionRef&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
  ExceptionRef& operator=(ExceptionRef&&) = delete;
  ~ExceptionRef() { drop(); }

  // Gives the exception value and drops the reference; null when that fails.
  napi_value take();

 private:
  void drop();

  napi_env env_;
  napi_ref ref_;
};

template <typename T>
class Result;
class Outcome;

// A status with a message, optionally holding a caught exception. One pointer wide: a successful
// `Result` carries its value and a null error, and only failures allocate.
class Error {
 public:
  Error(Status status, std::string message);
  Error(napi_status raw, std::string message) : Error(map_status(raw), std::move(message)) {}
  Error(Status status, std::string message, ExceptionRef exception);

  Status status() const { return detail_->status; }
  const std::string& message() const { return detail_->message; }

  // "Status, message", or the status name alone when the message is empty.
  std::string display() const;

  // Leaves exactly one exception pending in `env`: an exception already pending wins, a held
  // exception that is an Error is thrown as itself, and otherwise a plain Error with `code`.
  friend void throw_error(napi_env env, Error error);

 private:
  template <typename T>
  friend class Result;
  friend class Outcome;

  // The absence of an error, which only results and outcomes hold.
  Error() = default;
  bool empty() const { return detail_ == nullptr; }

  struct Detail {
    Status status;
    std::string message;
    std::optional<ExceptionRef> exception;
  };
  std::unique_ptr<Detail> detail_;
};

// A value or the error that prevented it. The value of a failed result is default-constructed
// and never read.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value or its error as it is.
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }

  T& value() { return value_; }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  // Gives the error away; the result is not to be used afterwards.
  Error take_error() { return std::move(error_); }

 private:
  T value_{};
  Error error_;
};

// An outcome with no value.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  // Implicit, so that a function returns its error as it is.
  Outcome(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  Error take_error() { return std::move(error_); }

 private:
  Error error_;
};

// An Error from a raw status that must not be napi_ok.
inline Error failed(napi_status raw, std::string message) {
  return Error(raw, std::move(message));
}

}  // namespace zelk
