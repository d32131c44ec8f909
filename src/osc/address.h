// "host:port" texts: splitting them and resolving them as UDP endpoints, and how the log
// names an endpoint.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"

namespace osc {

// Why an address text cannot be used; these carry the error category "osc.address".
enum class AddressError {
  missingPort = 1,    // no ":port" at all
  tooManyColons,      // a bare IPv6 address, or more than one ":" outside brackets
  missingBracket,     // "[" without its "]"
  unexpectedBracket,  // "[" or "]" where none belongs
  invalidPort,        // not a number or service name, or outside 0 to 65535
  noEndpoint,         // the name resolved to nothing usable
};
std::error_code make_error_code(AddressError error);

// Splits "host:port", "[v6]:port" or ":port". A bare IPv6 address has too many colons.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> splitHostPort(std::string_view address);

// Resolves "host:port" as UDP endpoints; an empty host means every local address when
// `passive` is set (for binding) and the loopback address otherwise.
base::Result<std::vector<boost::asio::ip::udp::endpoint>> resolveUdp(std::string_view address,
                                                                     bool passive);

// The IPv4 address of an IPv4-mapped IPv6 one (::ffff:a.b.c.d), as a dual-stack socket
// reports IPv4 senders; any other address unchanged.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// "a.b.c.d:port", or "[v6]:port" so that the port stands apart: how the log names a sender.
std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace osc

template <>
struct std::is_error_code_enum<osc::AddressError> : std::true_type {};
