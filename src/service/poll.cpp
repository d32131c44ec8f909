#include "service/poll.h"

#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "console/port.h"
#include "console/requests.h"
#include "console/send_failures.h"
#include "osc/address.h"
#include "osc/sender.h"

namespace service {

namespace asio = boost::asio;
using asio::ip::udp;

std::error_code lookupNotAnsweredYet() {
  // Nothing is known yet of the name, so no name server's verdict may be claimed.
  class PendingLookup : public std::error_category {
   public:
    const char* name() const noexcept override { return "wing-lookup"; }
    std::string message(int) const override { return "no answer yet to the lookup of its name"; }
  };
  static const PendingLookup category;
  return {1, category};
}

ConsoleLookup::ConsoleLookup(const asio::any_io_executor& executor, const std::string& host,
                             std::int64_t port)
    : resolver_(executor), port_(std::to_string(port)) {
  auto split = osc::splitHostPort(host + ":" + port_);
  if (!split) {
    needed_ = false;
    failure_ = split.error();
    return;
  }
  host_ = split->host;
  // An empty host is this machine, as everywhere else an address is read.
  boost::system::error_code notLiteral;
  const auto literal = host_.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                                     : asio::ip::make_address(host_, notLiteral);
  if (!notLiteral) {
    needed_ = false;
    endpoints_ = {udp::endpoint(literal, static_cast<unsigned short>(port))};
    answers_ = 1;
  }
}

ConsoleLookup::~ConsoleLookup() {
  // Before the resolver goes, which cancels the pending lookup: its handler still runs.
  stop_.request_stop();
}

void ConsoleLookup::refresh() {
  if (!needed_ || pending_) return;
  pending_ = true;
  resolver_.async_resolve(
      host_, port_, udp::resolver::numeric_service,
      [this, stopped = stop_.get_token()](const boost::system::error_code& error,
                                          const udp::resolver::results_type& results) {
        if (stopped.stop_requested()) return;
        pending_ = false;
        ++answers_;
        std::vector<udp::endpoint> found;
        if (!error) {
          for (const auto& entry : results) found.push_back(entry.endpoint());
        }
        if (found.empty()) {
          // A passing failure keeps the addresses that worked last.
          failure_ =
              error ? std::error_code(error) : make_error_code(osc::AddressError::noEndpoint);
          return;
        }
        endpoints_ = std::move(found);
        failure_ = {};
      });
}

Poll::Poll(const asio::any_io_executor& executor, const std::string& host, std::int64_t recvPort,
           base::Clock& clock, base::LineSink print)
    : host_(host),
      requests_(console::statusRequests(recvPort)),
      datagrams_(requests_.begin(), requests_.end()),
      lookup_(executor, host, console::kPort),
      strangers_(host, clock),
      sendFailures_(clock, print),
      print_(std::move(print)) {
  lookup_.refresh();
}

void Poll::followLookup() {
  if (addressesFrom_ == lookup_.answers()) return;
  addressesFrom_ = lookup_.answers();
  consoleAddresses_.update(lookup_.endpoints());
}

void Poll::send(console::Status& table) {
  ++table.polls;
  followLookup();
  std::error_code firstError;
  if (lookup_.endpoints().empty()) {
    firstError = lookup_.failure();
    // The first lookup has not answered yet.
    if (!firstError) firstError = lookupNotAnsweredYet();
  } else {
    // A lost request is made good by the next poll; only lasting trouble is worth a line. No
    // fixed local address: each request goes from an ephemeral port.
    firstError = osc::sendDatagramsTo(lookup_.endpoints().front(), "", datagrams_).error();
  }
  lookup_.refresh();
  if (firstError) {
    sendFailures_.goesOn([&] { return console::sendFailureLine(host_, firstError); });
  } else {
    sendFailures_.over([&] { return console::sendingAgainLine(host_); });
  }
}

bool Poll::isConsole(const udp::endpoint& sender) {
  followLookup();
  return consoleAddresses_.contains(sender.address());
}

bool Poll::acceptSender(const udp::endpoint& sender) {
  if (isConsole(sender)) return true;
  for (const std::string& line : strangers_.ignored(sender)) print_(line, base::Level::warning);
  return false;
}

}  // namespace service
