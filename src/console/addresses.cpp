#include "console/addresses.h"

#include <algorithm>

#include "osc/sender.h"

void WingConsoleAddresses::update(const std::vector<boost::asio::ip::udp::endpoint>& endpoints) {
  if (endpoints.empty()) return;
  std::vector<boost::asio::ip::address> fresh;
  fresh.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    const auto address = osc::plainAddress(endpoint.address());
    if (std::find(fresh.begin(), fresh.end(), address) == fresh.end()) fresh.push_back(address);
  }
  addresses_.swap(fresh);
}

bool WingConsoleAddresses::contains(const boost::asio::ip::address& address) const {
  const auto wanted = osc::plainAddress(address);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}
