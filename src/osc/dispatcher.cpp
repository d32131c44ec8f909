// Routing a message to the handler of its address and to the catch-all handler.

#include "osc/server.h"

namespace osc {

void Dispatcher::addMsgHandler(const std::string& address, Handler handler) {
  if (address == "*") {
    catchAll_ = std::move(handler);
  } else {
    handlers_[address] = std::move(handler);
  }
}

void Dispatcher::dispatch(const Message& message) const {
  if (const auto found = handlers_.find(message.address); found != handlers_.end()) {
    found->second(message);
  }
  if (catchAll_) catchAll_(message);
}

}  // namespace osc
