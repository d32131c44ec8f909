#include "console/addresses.h"

#include <algorithm>

namespace {

boost::asio::ip::address plain(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    }
  }
  return address;
}

}  // namespace

void WingConsoleAddresses::update(const Resolution& resolution) {
  const auto* endpoints = std::get_if<std::vector<boost::asio::ip::udp::endpoint>>(&resolution);
  if (endpoints == nullptr || endpoints->empty()) return;
  std::vector<boost::asio::ip::address> fresh;
  fresh.reserve(endpoints->size());
  for (const auto& endpoint : *endpoints) {
    const auto address = plain(endpoint.address());
    if (std::find(fresh.begin(), fresh.end(), address) == fresh.end()) fresh.push_back(address);
  }
  std::lock_guard lock(mutex_);
  addresses_.swap(fresh);
}

bool WingConsoleAddresses::contains(const boost::asio::ip::address& address) const {
  const auto wanted = plain(address);
  std::lock_guard lock(mutex_);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}
