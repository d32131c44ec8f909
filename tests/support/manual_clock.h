// A clock that moves only when the test moves it, for schedules that would otherwise take
// minutes to watch.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace testing_support {

class ManualClock final : public base::Clock {
 public:
  time_point now() override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  time_point now_{std::chrono::hours(1)};  // well clear of the epoch, like a real clock
};

}  // namespace testing_support
