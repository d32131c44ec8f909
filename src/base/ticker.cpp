#include "base/ticker.h"

namespace base {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point deadline, std::unique_lock<std::mutex>& lock,
                  std::condition_variable& cv, const std::function<bool()>& wake) override {
    return !cv.wait_until(lock, deadline, wake);
  }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock)
    : period_(period), clock_(clock), start_(clock.now()) {}

bool Ticker::wait() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return false;
    // Every grid point that has passed since the last delivered one collapses into a single
    // tick; the next deadline is always taken from the grid, so lateness never accumulates.
    const auto elapsed = clock_.now() - start_;
    const std::int64_t passed = elapsed < elapsed.zero() ? 0 : elapsed / period_;
    if (passed > delivered_) {
      delivered_ = passed;
      return true;
    }
    clock_.sleepUntil(start_ + (delivered_ + 1) * period_, lock, cv_, [this] { return stopped_; });
  }
}

void Ticker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace base
