#include "console/addresses.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/ip/address_v6.hpp>

#include "console/port.h"
#include "osc/address.h"

namespace console {

void Addresses::update(const std::vector<boost::asio::ip::udp::endpoint>& endpoints) {
  if (endpoints.empty()) return;
  std::vector<boost::asio::ip::address> fresh;
  fresh.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    const auto address = osc::plainAddress(endpoint.address());
    if (std::find(fresh.begin(), fresh.end(), address) == fresh.end()) fresh.push_back(address);
  }
  addresses_.swap(fresh);
}

bool Addresses::contains(const boost::asio::ip::address& address) const {
  const auto wanted = osc::plainAddress(address);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}

base::Verdict hostProblem(const std::string& host) {
  boost::system::error_code notV6;
  boost::asio::ip::make_address_v6(host, notV6);
  if (!notV6) return "an IPv6 address goes in brackets ([" + host + "])";
  // The lookup would take "[1.2.3.4]" or "[wing.local]" for what is inside; brackets mark an
  // IPv6 address alone, as in a URL, so anything else in them is a mistake to point out.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inside = host.substr(1, host.size() - 2);
    boost::system::error_code insideNotV6;
    boost::asio::ip::make_address_v6(inside, insideNotV6);
    if (insideNotV6 && !inside.empty() && inside.find_first_of("[]") == std::string::npos) {
      return "brackets go only around an IPv6 address (" + inside + ")";
    }
  }
  if (host == "255.255.255.255") {
    return "a broadcast address cannot be polled: give the WING's own address";
  }
  // The console's port is fixed, so the text must be a host alone, as the lookup reads one.
  const auto split = osc::splitHostPort(host + ":" + std::to_string(kPort));
  if (split) return {};
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string before = host.substr(0, colon);
    const std::string after = host.substr(colon + 1);
    const bool port = !after.empty() && after.find_first_not_of("0123456789") == std::string::npos;
    const bool hostBefore = before.find_first_of(":[]") == std::string::npos ||
                            (before.starts_with('[') && before.ends_with(']') &&
                             before.find_first_of("[]", 1) == before.size() - 1);
    if (port && hostBefore) {
      return "no port here: requests always go to port " + std::to_string(kPort) + " (" + before +
             ")";
    }
  }
  if (host.find_first_of("[]") != std::string::npos) {
    return "brackets go around a whole IPv6 address alone ([::1])";
  }
  return "a colon belongs only in an IPv6 address, in brackets ([::1])";
}

}  // namespace console
