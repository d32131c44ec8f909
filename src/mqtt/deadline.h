// A deadline on an injected clock, and a deadline raced against an operation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"

namespace mqtt {

// An instant on the clock that the session reads, so that every stage of one attempt ends at
// the same point of the same clock. Asio's timers do the waiting: they wait for the span that
// remains on that clock, in real time.
struct Deadline {
  base::Clock::time_point at;
  base::Clock* clock = &base::steadyClock();

  // `span` from now on `clock`.
  static Deadline after(std::chrono::nanoseconds span, base::Clock& clock = base::steadyClock()) {
    return {clock.now() + span, &clock};
  }
  // What is left of it; zero or less once it has passed.
  std::chrono::nanoseconds remaining() const { return at - clock->now(); }
};

}  // namespace mqtt

namespace mqtt::detail {

// Waits for `deadline`, then runs `onExpiry`. Cancelled (it throws) when the operation it is
// raced against finishes first.
inline boost::asio::awaitable<void> expireAt(Deadline deadline, std::function<void()> onExpiry) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline.remaining());
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (onExpiry) onExpiry();
}

// The outcome of `operation`, or nullopt when `deadline` passed first. The race cancels the
// loser; `onExpiry` closes whatever the operation waits on as well, so that it ends at once
// even where a layer (TLS, WebSocket, a proxy handshake) does not act on cancellation.
template <typename T>
boost::asio::awaitable<std::optional<T>> beforeDeadline(boost::asio::awaitable<T> operation,
                                                        Deadline deadline,
                                                        std::function<void()> onExpiry = {}) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // Closing makes the operation end with an error of its own, and that may reach the race
  // before the timer's side does: once expired, the outcome is the deadline's either way.
  bool expired = false;
  auto outcome = co_await (std::move(operation) || expireAt(deadline, [&] {
                             expired = true;
                             if (onExpiry) onExpiry();
                           }));
  if (expired || outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace mqtt::detail
