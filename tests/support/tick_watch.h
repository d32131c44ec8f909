// The service manager's side of the watchdog, asked for every 100 ms so that every tick of the
// service sends one: when each tick came, seen from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/manager_socket.h"
#include "support/process.h"

namespace testing_support {

class TickWatch {
 public:
  using Clock = std::chrono::steady_clock;

  TickWatch();
  // What the service's environment needs for it.
  Process::Options environment() const;
  // Collects what came since the last call; call it often enough to stamp each tick.
  void collect();
  // Watches for `duration`, collecting every 20 ms, while `alsoEach` runs between looks.
  void watchFor(Clock::duration duration, const std::function<void()>& alsoEach = {});
  // Watches until `count` ticks in all have come; false on time-out.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout);
  std::size_t count() const { return ticks_.size(); }
  // The longest time between two ticks, and from the last tick to now, in seconds.
  double longestGap() const;

 private:
  std::string name_ = uniqueAbstractName();
  ManagerSocket socket_;
  std::vector<Clock::time_point> ticks_;
};

}  // namespace testing_support
