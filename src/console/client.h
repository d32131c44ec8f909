// The console as the service asks it: where its requests go, looked up without waiting, the
// status poll, and which senders count as the console.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "console/addresses.h"
#include "console/send_failures.h"
#include "console/status.h"
#include "console/strangers.h"

namespace console {

// Where the console's host name points, looked up in the background: at most one lookup at
// a time, started at most once a poll, so that a name server that never answers holds up
// nothing. An address literal needs no lookup.
// Why a poll sends nothing while the first lookup of the console's name is still pending.
std::error_code lookupNotAnsweredYet();

class WingConsoleLookup {
 public:
  WingConsoleLookup(const boost::asio::any_io_executor& executor, const std::string& host,
                    std::int64_t port);
  ~WingConsoleLookup();
  WingConsoleLookup(const WingConsoleLookup&) = delete;
  WingConsoleLookup& operator=(const WingConsoleLookup&) = delete;

  // Starts a lookup, unless one is pending or none is needed.
  void refresh();
  // The addresses of the last lookup that succeeded; empty while there is none.
  const std::vector<boost::asio::ip::udp::endpoint>& endpoints() const { return endpoints_; }
  // Why there are no addresses: the last lookup's error, or none while the first is pending.
  std::error_code failure() const { return failure_; }
  // How many lookups have answered; the sender filter follows them.
  std::uint64_t answers() const { return answers_; }

 private:
  struct Pending;
  boost::asio::any_io_executor executor_;
  std::string host_;  // without brackets
  std::string port_;
  bool needed_ = true;
  std::vector<boost::asio::ip::udp::endpoint> endpoints_;
  std::error_code failure_;
  std::uint64_t answers_ = 0;
  std::shared_ptr<Pending> pending_;  // shared with its handler, which may outlive us
};

// The console client: the poll's requests, encoded once, the lookup of the console's
// address, and the senders replies are accepted from, which follow the lookup's latest answer.
// Neither copied nor moved: the lookup's pending answer refers to it.
class WingClient {
 public:
  // For `host` (an address literal, "[v6]", or a name). A name's first lookup starts at once,
  // so that replies can be accepted before the first poll. `clock` paces the lines about
  // strangers and failed sends, which go to `print`.
  WingClient(const boost::asio::any_io_executor& executor, const std::string& host,
             std::int64_t recvPort, base::Clock& clock, base::LineSink print);
  WingClient(const WingClient&) = delete;
  WingClient& operator=(const WingClient&) = delete;

  const WingConsoleLookup& lookup() const { return lookup_; }

 private:
  friend void wingReqWLIVEStatus(WingClient& wing, WingStatus& table);
  friend bool wingIsConsole(WingClient& wing, const boost::asio::ip::udp::endpoint& sender);
  friend bool wingAcceptSender(WingClient& wing, const boost::asio::ip::udp::endpoint& sender);

  // The sender filter follows the lookup's latest answer.
  void followLookup();

  const std::vector<std::vector<std::uint8_t>> requests_;  // the poll's eight
  WingConsoleLookup lookup_;
  WingConsoleAddresses consoleAddresses_;
  std::uint64_t addressesFrom_ = 0;  // the lookup answer they were taken from
  WingStrangers strangers_;
  WingSendFailures sendFailures_;
  const base::LineSink print_;
};

// The status poll: counts it in `table`, then sends state, sdfree, etime and tracks for
// slot 1, then for slot 2, each from a socket of its own, to the console's address as last
// looked up, and starts the next lookup. A poll whose requests cannot be sent says so (see
// WingSendFailures) and still counts: answers age by what was asked, not by what arrived.
void wingReqWLIVEStatus(WingClient& wing, WingStatus& table);

// True when `sender` is one of the addresses the console's host resolves to (an IPv4-mapped
// IPv6 address counts as its IPv4 address).
bool wingIsConsole(WingClient& wing, const boost::asio::ip::udp::endpoint& sender);

// The receiver's filter: true for the console; any other sender is ignored, and named in a
// line now and then (see WingStrangers).
bool wingAcceptSender(WingClient& wing, const boost::asio::ip::udp::endpoint& sender);

// The eight requests of one poll, encoded, for a console told to answer to `recvPort`.
std::vector<std::vector<std::uint8_t>> wingStatusRequests(std::int64_t recvPort);

}  // namespace console
