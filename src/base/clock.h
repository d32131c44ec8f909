// Monotonic time that a schedule depends on, and where whole log lines go.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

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

// Takes one whole log line without its line break; base::printLine in the service, a
// collector in tests.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace base
