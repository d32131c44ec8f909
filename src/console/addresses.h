// The addresses the console's host resolves to: replies are accepted from these alone.
#pragma once

#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

// Shared between the monitor loop, which refreshes it on every poll, and the receiver, which
// asks it about every datagram; hence its own lock.
class WingConsoleAddresses {
 public:
  using Resolution = std::variant<std::vector<boost::asio::ip::udp::endpoint>, std::error_code>;

  // Takes the addresses of a successful resolution. A failed or empty one keeps the previous
  // set, so that a passing name-service failure does not shut the console out.
  void update(const Resolution& resolution);

  // Ports are not compared; an IPv4-mapped IPv6 address counts as its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

 private:
  mutable std::mutex mutex_;
  std::vector<boost::asio::ip::address> addresses_;  // IPv4-mapped ones stored as IPv4
};
