#include "error.h"

#include <array>
#include <cstdio>

#include "host_api.h"

namespace zelk {

namespace {

constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// A failure that cannot be reported to JavaScript is written to standard error.
void unreportable(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
}

}  // namespace

Status map_status(napi_status raw) {
  const auto number = static_cast<int>(raw);
  return number >= 0 && number < static_cast<int>(kStatusNames.size()) ? static_cast<Status>(number)
                                                                       : Status::unknown;
}

std::string_view status_name(Status status) {
  const auto number = static_cast<std::size_t>(status);
  return number < kStatusNames.size() ? kStatusNames[number] : "Unknown";
}

void ExceptionRef::drop() {
  if (ref_ == nullptr) return;
  const napi_ref ref = std::exchange(ref_, nullptr);
  uint32_t count = 0;
  if (const napi_status status = host::napi_reference_unref(env_, ref, &count); status != napi_ok) {
    std::fprintf(stderr, "unref error reference failed: %s\n",
                 status_name(map_status(status)).data());
    return;
  }
  if (count != 0) return;
  if (const napi_status status = host::napi_delete_reference(env_, ref); status != napi_ok) {
    std::fprintf(stderr, "delete error reference failed: %s\n",
                 status_name(map_status(status)).data());
  }
}

napi_value ExceptionRef::take() {
  napi_value value = nullptr;
  if (host::napi_get_reference_value(env_, ref_, &value) != napi_ok) value = nullptr;
  drop();
  return value;
}

Error::Error(Status status, std::string message)
    : detail_(std::make_unique<Detail>(Detail{status, std::move(message), std::nullopt})) {}

Error::Error(Status status, std::string message, ExceptionRef exception)
    : detail_(std::make_unique<Detail>(
          Detail{status, std::move(message), std::optional<ExceptionRef>(std::move(exception))})) {}

std::string Error::display() const {
  std::string text(status_name(status()));
  if (!message().empty()) {
    text += ", ";
    text += message();
  }
  return text;
}

void throw_error(napi_env env, Error error) {
  // The exception that made a call fail with this status is still pending: it is the one to see.
  if (error.status() == Status::pending_exception) return;

  // An exception already pending wins. When the host cannot say whether one is, the error is
  // thrown all the same: napi_throw refuses to replace a pending exception, so the first still
  // wins, and the process is never stopped for it.
  bool pending = false;
  if (host::napi_is_exception_pending(env, &pending) != napi_ok) {
    unreportable("Check exception status failed");
    pending = false;
  }
  if (pending) {
    napi_value exception = nullptr;
    if (host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      // Left pending, it is still what JavaScript sees.
      unreportable("Get and clear last exception failed");
      return;
    }
    if (host::napi_throw(env, exception) == napi_ok) return;
  }

  if (error.detail_->exception.has_value()) {
    const napi_value exception = error.detail_->exception->take();
    bool is_error = false;
    if (exception != nullptr && host::napi_is_error(env, exception, &is_error) == napi_ok &&
        is_error && host::napi_throw(env, exception) == napi_ok) {
      return;
    }
  }

  const std::string_view code = status_name(error.status());
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error_value = nullptr;
  if (host::napi_create_string_utf8(env, code.data(), code.size(), &code_value) == napi_ok &&
      host::napi_create_string_utf8(env, error.message().data(), error.message().size(),
                                    &message_value) == napi_ok &&
      host::napi_create_error(env, code_value, message_value, &error_value) == napi_ok &&
      host::napi_throw(env, error_value) == napi_ok) {
    return;
  }
  // A failure must never reach JavaScript as a success: the host's own error maker is the last
  // resort. The status names are literals, so `code` is NUL-terminated.
  host::napi_throw_error(env, code.data(), error.message().c_str());
}

}  // namespace zelk
