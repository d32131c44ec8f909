#include "console/addresses.h"

#include <algorithm>

#include "osc/sender.h"

void WingConsoleAddresses::update(const Resolution& resolution) {
  const auto* endpoints = std::get_if<std::vector<boost::asio::ip::udp::endpoint>>(&resolution);
  if (endpoints == nullptr || endpoints->empty()) return;
  std::vector<boost::asio::ip::address> fresh;
  fresh.reserve(endpoints->size());
  for (const auto& endpoint : *endpoints) {
    const auto address = osc::plainAddress(endpoint.address());
    if (std::find(fresh.begin(), fresh.end(), address) == fresh.end()) fresh.push_back(address);
  }
  std::lock_guard lock(mutex_);
  addresses_.swap(fresh);
}

bool WingConsoleAddresses::contains(const boost::asio::ip::address& address) const {
  const auto wanted = osc::plainAddress(address);
  std::lock_guard lock(mutex_);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}
