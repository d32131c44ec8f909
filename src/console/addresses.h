// The addresses the console's host resolves to: replies are accepted from these alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include "base/result.h"

namespace console {

class Addresses {
 public:
  // Takes the addresses of a successful lookup. An empty one keeps the previous set, so that
  // a passing name-service failure does not shut the console out.
  void update(const std::vector<boost::asio::ip::udp::endpoint>& endpoints);

  // Ports are not compared; an IPv4-mapped IPv6 address counts as its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

 private:
  std::vector<boost::asio::ip::address> addresses_;  // IPv4-mapped ones stored as IPv4
};

// Why requests could never be sent to `host` (the -wing value), in words for the user; nullopt
// for an address or a host name, which may resolve later if not yet.
base::Verdict hostProblem(const std::string& host);

}  // namespace console
