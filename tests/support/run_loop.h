// Running an io_context on the test's thread until something holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace testing_support {

// Runs `io` on the calling thread until `done()` holds; false when `timeout` passes first.
// Looks at `done` at least every 10 ms, so that it also sees what other threads change (a
// scripted broker, a child process).
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout) {
  const auto work = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                 std::chrono::milliseconds(10)));
    if (io.stopped()) io.restart();
  }
  return true;
}

// Runs `io` for `duration`, handling whatever comes meanwhile.
inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  runUntil(
      io, [] { return false; }, duration);
}

// Runs every handler that is ready, and those they make ready in turn, until none is: what
// was handed over has gone as far as it can without a timer or a peer.
inline void runUntilIdle(boost::asio::io_context& io) {
  while (io.poll() > 0) {
  }
  if (io.stopped()) io.restart();
}

}  // namespace testing_support
