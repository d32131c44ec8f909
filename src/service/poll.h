// The console as the service asks it: where its requests go, looked up without waiting, the
// status poll, and which senders count as the console.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/line_sink.h"
#include "base/trouble.h"
#include "console/addresses.h"
#include "console/status.h"
#include "console/strangers.h"

namespace service {

// Why a poll sends nothing while the first lookup of the console's name is still pending.
std::error_code lookupNotAnsweredYet();

// Where the console's host name points, looked up in the background: at most one lookup at
// a time, started at most once a poll, so that a name server that never answers holds up
// nothing. An address literal needs no lookup.
class ConsoleLookup {
 public:
  ConsoleLookup(const boost::asio::any_io_executor& executor, const std::string& host,
                std::int64_t port);
  // A lookup still pending is abandoned: its answer, when it comes, changes nothing.
  ~ConsoleLookup();
  ConsoleLookup(const ConsoleLookup&) = delete;
  ConsoleLookup& operator=(const ConsoleLookup&) = delete;

  // Starts a lookup, unless one is pending or none is needed.
  void refresh();
  // The addresses of the last lookup that succeeded; empty while there is none.
  const std::vector<boost::asio::ip::udp::endpoint>& endpoints() const { return endpoints_; }
  // Why there are no addresses: the last lookup's error, or none while the first is pending.
  std::error_code failure() const { return failure_; }
  // How many lookups have answered; the sender filter follows them.
  std::uint64_t answers() const { return answers_; }

 private:
  boost::asio::ip::udp::resolver resolver_;
  std::string host_;  // without brackets
  std::string port_;
  bool needed_ = true;
  bool pending_ = false;
  std::vector<boost::asio::ip::udp::endpoint> endpoints_;
  std::error_code failure_;
  std::uint64_t answers_ = 0;
  // Stopped when the lookup goes; the pending answer's handler, which may come later, checks it.
  std::stop_source stop_;
};

// The status poll: its requests, encoded once, the lookup of the console's address, and the
// senders replies are accepted from, which follow the lookup's latest answer. Neither copied
// nor moved: the lookup's pending answer refers to it.
class Poll {
 public:
  // For `host` (an address literal, "[v6]", or a name). A name's first lookup starts at once,
  // so that replies can be accepted before the first poll. `clock` paces the lines about
  // strangers and failed sends, which go to `print`.
  Poll(const boost::asio::any_io_executor& executor, const std::string& host, std::int64_t recvPort,
       base::Clock& clock, base::LineSink print);
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

  // One poll: counts it in `table`, then sends state, sdfree, etime and tracks for slot 1,
  // then for slot 2, each from a socket of its own, to the console's address as last looked
  // up, and starts the next lookup. A poll whose requests cannot be sent says so (once, then
  // at most once a minute, and once when they go out again) and still counts: answers age by
  // what was asked, not by what arrived.
  void send(console::Status& table);

  // True when `sender` is one of the addresses the console's host resolves to (an IPv4-mapped
  // IPv6 address counts as its IPv4 address).
  bool isConsole(const boost::asio::ip::udp::endpoint& sender);

  // The receiver's filter: true for the console; any other sender is ignored, and named in a
  // line now and then (see console::Strangers).
  bool acceptSender(const boost::asio::ip::udp::endpoint& sender);

  const ConsoleLookup& lookup() const { return lookup_; }

 private:
  // The sender filter follows the lookup's latest answer.
  void followLookup();

  const std::string host_;
  const std::vector<std::vector<std::uint8_t>> requests_;       // the poll's eight
  const std::vector<std::span<const std::uint8_t>> datagrams_;  // of requests_, to send
  ConsoleLookup lookup_;
  console::Addresses consoleAddresses_;
  std::uint64_t addressesFrom_ = 0;  // the lookup answer they were taken from
  console::Strangers strangers_;
  base::Trouble sendFailures_;
  const base::LineSink print_;
};

}  // namespace service
