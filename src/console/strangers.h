// The lines about strangers: senders answering in the console's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/trouble.h"

namespace console {

// Names the senders of ignored answers: the first datagram from an address, then at most one
// a minute (base::kTroubleInterval) per address. It remembers a fixed number of addresses; when all
// of them were named within the last minute, a further address is counted instead of named, so that
// neither memory nor the log grows with the number of senders. The count is told with the next
// line.
class Strangers {
 public:
  static constexpr std::size_t kRemembered = 16;

  Strangers(std::string consoleHost, base::Clock& clock);

  // The lines to print for one ignored datagram from `sender`; usually none.
  std::vector<std::string> ignored(const boost::asio::ip::udp::endpoint& sender);

 private:
  struct Named {
    boost::asio::ip::address address;
    base::Clock::time_point at;
  };

  const std::string consoleHost_;
  base::Clock& clock_;
  std::vector<Named> named_;  // at most kRemembered
  std::uint64_t unnamed_ = 0;
};

}  // namespace console
