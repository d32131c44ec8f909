// The one deadline timer of the mqtt library: it closes what an operation waits on when the
// deadline passes, so that the operation fails at once. Internal to the mqtt library.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

namespace mqtt::detail {

using Deadline = std::chrono::steady_clock::time_point;

// Runs `onExpiry` when `deadline` passes while the watchdog lives. `onExpiry` closes whatever
// the guarded operations wait on, so that they complete with an error at once. The handler
// runs on `executor`, which must serialise it with the guarded operations (a strand or a
// single-threaded context).
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& executor, Deadline deadline,
           std::function<void()> onExpiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool expired() const;
  // `ec`, or connect_timeout when the failure came from the deadline passing.
  std::error_code verdict(std::error_code ec) const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the timer's handler, which may outlive us
};

}  // namespace mqtt::detail
