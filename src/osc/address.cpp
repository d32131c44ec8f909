// "host:port" texts: splitting them and resolving them as UDP endpoints.

#include "osc/address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/host.h"
#include "base/port.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Turns AddressError values into text for std::error_code; make_error_code hands out the one
// instance.
class AddressCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "osc.address"; }
  std::string message(int code) const override {
    switch (static_cast<AddressError>(code)) {
      case AddressError::missingPort:
        return "missing port in address";
      case AddressError::tooManyColons:
        return "too many colons in address";
      case AddressError::missingBracket:
        return "missing ']' in address";
      case AddressError::unexpectedBracket:
        return "unexpected bracket in address";
      case AddressError::invalidPort:
        return "invalid port";
      case AddressError::noEndpoint:
        return "no address found for host";
    }
    // Reached by a code that matches none of the enumerators above, since an error_code can carry
    // any int.
    return "bad address";
  }
};

// A port written as a number, signed or not; such a port is never looked up as a name.
bool looksNumeric(std::string_view text) {
  // Drops one sign at most: "+80" and "-1" count as numbers, while "+" alone and "+-1" do not.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::error_code make_error_code(AddressError error) {
  // Error categories compare by address and each error_code keeps a pointer to its own, so a
  // single static instance serves every call.
  static const AddressCategory category;
  return {static_cast<int>(error), category};
}

// Splits at the last colon. An empty host or port is accepted, so ":9000" gives host "" and port
// "9000"; what an empty part means is left to resolveUdp.
base::Result<HostPort> splitHostPort(std::string_view address) {
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return make_error_code(AddressError::missingPort);
  HostPort result;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  // front() needs a non-empty text; an empty one has no colon and has already returned
  // missingPort.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return make_error_code(AddressError::missingBracket);
    if (close + 1 == address.size()) return make_error_code(AddressError::missingPort);
    // The bracket must be followed directly by the last colon: "[::1]:80:90" has too many colons,
    // "[::1]80" lacks a port.
    if (close + 1 != lastColon) {
      return make_error_code(address[close + 1] == ':' ? AddressError::tooManyColons
                                                       : AddressError::missingPort);
    }
    result.host = std::string(address.substr(1, close - 1));
    // Both searches below start past the pair just accepted. For "[::1]:80" they start at 1 and 5,
    // so only a further bracket is found.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    result.host = std::string(address.substr(0, lastColon));
    // An IPv6 literal needs brackets here: "::1:80" would leave host "::1", and is refused.
    if (result.host.find(':') != std::string::npos) {
      return make_error_code(AddressError::tooManyColons);
    }
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos ||
      address.find(']', noCloseFrom) != std::string_view::npos) {
    return make_error_code(AddressError::unexpectedBracket);
  }
  result.port = std::string(address.substr(lastColon + 1));
  return result;
}

// Blocks the calling thread when a host or service name has to be looked up. On success the vector
// holds at least one endpoint.
base::Result<std::vector<udp::endpoint>> resolveUdp(std::string_view address, bool passive) {
  auto split = splitHostPort(address);
  if (!split) return split.error();
  const HostPort& hostPort = *split;

  // Numbers are taken as ports only when they fit; anything else must be a service name.
  const bool numeric = hostPort.port.empty() || looksNumeric(hostPort.port);
  // An empty port means port 0: the system picks one.
  const std::optional<std::uint16_t> port =
      hostPort.port.empty() ? std::uint16_t{0} : base::parsePort(hostPort.port);
  // "70000" looks numeric but exceeds 65535, so it ends here and is not tried as a service name.
  // Past this line, `numeric` guarantees that `port` has a value.
  if (numeric && !port) return make_error_code(AddressError::invalidPort);

  if (hostPort.host.empty() && numeric) {
    const auto any = passive ? asio::ip::address(asio::ip::address_v4::any())
                             : asio::ip::address(asio::ip::address_v4::loopback());
    return std::vector<udp::endpoint>{{any, *port}};
  }
  boost::system::error_code parseError;
  const auto literal = asio::ip::make_address(hostPort.host, parseError);
  if (!parseError && numeric) {
    return std::vector<udp::endpoint>{{literal, *port}};
  }

  // The synchronous resolve needs a context to be built on, but nothing has to run it.
  asio::io_context io;
  udp::resolver resolver(io);
  auto flags = passive ? udp::resolver::passive : udp::resolver::flags();
  if (numeric) flags |= udp::resolver::numeric_service;
  boost::system::error_code error;
  const auto results = resolver.resolve(
      hostPort.host, numeric ? std::to_string(*port) : hostPort.port, flags, error);
  if (error) return std::error_code(error);
  std::vector<udp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return make_error_code(AddressError::noEndpoint);
  return endpoints;
}

boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string endpointText(const udp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return base::hostAndPort(host, std::to_string(endpoint.port()));
}

}  // namespace osc
