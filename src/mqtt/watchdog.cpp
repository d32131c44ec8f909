/*
 * Arms a timer on construction and notes in the shared state when it fires, so that errors caused
 * by the expiry can be told from others.
 */
#include "mqtt/watchdog.h"

#include <boost/asio/steady_timer.hpp>

#include "mqtt/errors.h"

namespace mqtt::detail {

struct Watchdog::State {
  explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  std::function<void()> onExpiry;
  bool expired = false;
};

Watchdog::Watchdog(const boost::asio::any_io_executor& executor, Deadline deadline,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>(executor)) {
  state_->onExpiry = std::move(onExpiry);
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->onExpiry) return;
    // Set before the callback runs, so that operations it makes fail already find the expiry
    // recorded.
    state->expired = true;
    state->onExpiry();
  });
}

Watchdog::~Watchdog() {
  // Cancelling cannot recall a handler already queued with success; the emptied callback makes
  // that one return without effect.
  state_->onExpiry = nullptr;
  state_->timer.cancel();
}

bool Watchdog::expired() const {
  return state_->expired;
}

std::error_code Watchdog::verdict(std::error_code ec) const {
  // An operation that succeeded stays a success even if the deadline has passed since.
  if (ec && expired()) return errc::connect_timeout;
  return ec;
}

}  // namespace mqtt::detail
