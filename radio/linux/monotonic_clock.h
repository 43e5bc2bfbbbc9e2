// CLOCK_MONOTONIC, and sleeping until an absolute point of it with clock_nanosleep.
#pragma once

#include "radio/chip/hardware.h"

namespace zelk::radio {

class MonotonicClock final : public Clock {
 public:
  time_point now() override;
  // Sleeps until `when` (TIMER_ABSTIME, so no drift from late wake-ups), again after a signal.
  void sleep_until(time_point when) override;
};

}  // namespace zelk::radio
