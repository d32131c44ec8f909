// Monotonic time that a schedule depends on.
#pragma once

#include <chrono>

#include "base/line_sink.h"

namespace base {

// Tests substitute a clock they control, so that schedules of minutes run in milliseconds.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
};

// The process's real steady clock.
Clock& steadyClock();

}  // namespace base
