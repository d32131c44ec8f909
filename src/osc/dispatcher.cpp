// Routing a message to the handler of its address and to the catch-all handler.

#include "osc/server.h"

namespace osc {

// Wraps the handler in one that ignores the arrival time, so both kinds end up stored as
// TimedHandler.
void Dispatcher::addMsgHandler(const std::string& address, Handler handler) {
  addMsgHandler(address,
                TimedHandler([handler = std::move(handler)](const Message& message,
                                                            std::chrono::steady_clock::time_point) {
                  handler(message);
                }));
}

void Dispatcher::addMsgHandler(const std::string& address, TimedHandler handler) {
  // Addresses match by exact text, with "*" alone set apart; adding a handler again for an address
  // replaces the earlier one.
  if (address == "*") {
    catchAll_ = std::move(handler);
  } else {
    handlers_[address] = std::move(handler);
  }
}

void Dispatcher::dispatch(const Message& message) const {
  dispatch(message, std::chrono::steady_clock::now());
}

void Dispatcher::dispatch(const Message& message,
                          std::chrono::steady_clock::time_point arrived) const {
  if (const auto found = handlers_.find(message.address); found != handlers_.end()) {
    found->second(message, arrived);
  }
  // Runs in addition to the address's own handler and after it, not just for unmatched messages.
  if (catchAll_) catchAll_(message, arrived);
}

}  // namespace osc
