// Hosts written in addresses: the one rule for when a host needs brackets.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The host as written before ":PORT": an IPv6 address (any host with a colon) in brackets,
// anything else as it is.
inline std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

// "HOST:PORT" with the host bracketed where it must be; the host alone when the port is empty.
inline std::string hostAndPort(std::string_view host, std::string_view port) {
  std::string text = bracketedHost(host);
  if (!port.empty()) text += ":" + std::string(port);
  return text;
}

}  // namespace base
