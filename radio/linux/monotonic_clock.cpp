/*
 * Reads CLOCK_MONOTONIC and sleeps until a point on it, converting between the clock's time points
 * and the kernel's seconds and nanoseconds.
 */
#include "radio/linux/monotonic_clock.h"

#include <cerrno>
#include <ctime>

namespace zelk::radio {

namespace {

using std::chrono::nanoseconds;

timespec to_timespec(Clock::time_point when) {
  const auto since = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec value{};
  // time_t stays 32 bits on 32-bit ARM; the monotonic clock counts from boot and fits.
  value.tv_sec = static_cast<time_t>(seconds.count());
  // The remainder after whole seconds: 2.5 s becomes 2 and 500000000.
  value.tv_nsec = static_cast<long>((since - seconds).count());
  return value;
}

}  // namespace

Clock::time_point MonotonicClock::now() {
  timespec value{};
  ::clock_gettime(CLOCK_MONOTONIC, &value);
  const nanoseconds since = std::chrono::seconds(value.tv_sec) + nanoseconds(value.tv_nsec);
  return time_point(std::chrono::duration_cast<time_point::duration>(since));
}

void MonotonicClock::sleep_until(time_point when) {
  const timespec deadline = to_timespec(when);
  // clock_nanosleep returns its error number instead of setting errno. The deadline is absolute,
  // so it can be reused unchanged after a signal, and one already past returns at once.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace zelk::radio
