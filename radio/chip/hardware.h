// What the transceiver's logic needs from the board: an SPI bus, the CE output line and a clock.
// The Linux implementations live in radio/linux/; tests substitute their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace zelk::radio {

// What went wrong, as JavaScript sees it in `error.code`.
enum class ErrorCode {
  NoDevice,          // the spidev or gpiochip node does not exist
  PermissionDenied,  // the node exists but may not be opened
  LineBusy,          // another program holds the CE line
  NoTransceiver,     // the bus works but nothing answers like a transceiver
  Unsupported,       // a setting this chip (or this operating system) lacks
  TransmitTimeout,   // TX_DS did not come
  Closed,            // the radio was closed
  InvalidArg,        // a bad option
  Busy,              // the radio is advertising or scanning
  IoError,           // any other failure of a system call
};

struct Error {
  ErrorCode code;
  std::string message;
};

// A value or the error that prevented it.
template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Expected(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return std::holds_alternative<T>(state_); }
  T& operator*() { return std::get<T>(state_); }
  const T& operator*() const { return std::get<T>(state_); }
  T* operator->() { return &std::get<T>(state_); }
  const T* operator->() const { return &std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or the error.
using Status = std::optional<Error>;

// One SPI transfer: CSN low, `tx.size()` bytes out while as many come in, CSN high. `rx` is empty
// or as long as `tx`.
struct SpiTransfer {
  std::span<const std::uint8_t> tx;
  std::span<std::uint8_t> rx;
};

class SpiBus {
 public:
  SpiBus() = default;
  SpiBus(const SpiBus&) = delete;
  SpiBus& operator=(const SpiBus&) = delete;
  SpiBus(SpiBus&&) = delete;
  SpiBus& operator=(SpiBus&&) = delete;
  virtual ~SpiBus() = default;

  // Runs the transfers in order as one request (one SPI_IOC_MESSAGE on Linux), each its own CSN
  // frame.
  virtual Status transfer(std::span<const SpiTransfer> transfers) = 0;
};

class OutputLine {
 public:
  OutputLine() = default;
  OutputLine(const OutputLine&) = delete;
  OutputLine& operator=(const OutputLine&) = delete;
  OutputLine(OutputLine&&) = delete;
  OutputLine& operator=(OutputLine&&) = delete;
  virtual ~OutputLine() = default;

  virtual Status set(bool high) = 0;
};

// Monotonic time, and sleeping until a point of it (clock_nanosleep with TIMER_ABSTIME on Linux).
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  Clock(Clock&&) = delete;
  Clock& operator=(Clock&&) = delete;
  virtual ~Clock() = default;

  virtual time_point now() = 0;
  virtual void sleep_until(time_point when) = 0;
};

}  // namespace zelk::radio
