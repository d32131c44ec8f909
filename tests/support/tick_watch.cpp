/*
 * Plays the receiving end of the watchdog: environment() points a service at the socket, and
 * collect() drains it into a list of time stamps. The waiting methods call collect() in a loop,
 * and the count and gaps come from that list. A stamp is the time of reading, not of sending, so
 * rare collection blurs the gaps.
 */
#include "support/tick_watch.h"

#include <algorithm>
#include <thread>

namespace testing_support {
namespace {

double seconds(TickWatch::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

TickWatch::TickWatch() : socket_(name_) {}

Process::Options TickWatch::environment() const {
  return {.environment = {{"NOTIFY_SOCKET", name_}, {"WATCHDOG_USEC", "400000"}}};
}

void TickWatch::collect() {
  for (const std::string& datagram : socket_.take()) {
    if (datagram.find("WATCHDOG=1") != std::string::npos) ticks_.push_back(Clock::now());
  }
}

void TickWatch::watchFor(Clock::duration duration, const std::function<void()>& alsoEach) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    collect();
    if (alsoEach) alsoEach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up ticks that arrived during the last sleep.
  collect();
}

bool TickWatch::waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        collect();
        return ticks_.size() >= count;
      },
      timeout);
}

double TickWatch::longestGap() const {
  double longest = 0;
  for (std::size_t i = 1; i < ticks_.size(); ++i) {
    longest = std::max(longest, seconds(ticks_[i] - ticks_[i - 1]));
  }
  // The still open gap counts too, so a service that stopped ticking shows; without ticks the
  // result is 0.
  if (!ticks_.empty()) longest = std::max(longest, seconds(Clock::now() - ticks_.back()));
  return longest;
}

}  // namespace testing_support
