// The one-second tick source of the monitor loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace base {

// Monotonic time that a schedule depends on; tests substitute a clock they control.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until `deadline`, or until `wake` returns true when `cv` is notified; `lock`
  // holds the mutex that guards what `wake` reads. Returns false when woken by `wake`
  // before the deadline. May return late, never early, unless woken.
  virtual bool sleepUntil(time_point deadline, std::unique_lock<std::mutex>& lock,
                          std::condition_variable& cv, const std::function<bool()>& wake) = 0;
};

// The process's real steady clock.
Clock& steadyClock();

// Ticks on a fixed grid counted from construction: start + period, start + 2 * period, ...
// A tick that falls due while nobody waits is kept, but only one: a late waiter gets it at
// once, and the tick after it comes on the next point of the grid. The grid never drifts.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period, Clock& clock = steadyClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick and returns true, or returns false once the ticker is stopped;
  // stop() also wakes a waiter.
  bool wait();
  void stop();

 private:
  std::chrono::nanoseconds period_;
  Clock& clock_;
  Clock::time_point start_;
  std::int64_t delivered_ = 0;  // index of the last grid point delivered
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace base
