// Which proxy, if any, carries a connection to the broker, as the environment says.
#pragma once

#include <string>
#include <string_view>

#include "mqtt/environment.h"
#include "mqtt/url.h"

namespace mqtt {

enum class ProxyKind {
  none,         // connect directly
  socks5,       // SOCKS5 handshake with `proxy`
  httpConnect,  // HTTP CONNECT tunnel through `proxy`
  unusable,     // a proxy is configured but cannot be used: the attempt fails
};

struct ProxyChoice {
  ProxyKind kind = ProxyKind::none;
  Url proxy;  // with its port filled in when the URL gave none
};

// The proxy for reaching `host`:`port` over the transport `scheme` names. TCP and TLS schemes
// use a SOCKS5 proxy from ALL_PROXY / all_proxy (only when all_proxy is set and not empty;
// anything but socks5/socks5h there means a direct connection); ws uses HTTP_PROXY /
// http_proxy, wss HTTPS_PROXY / https_proxy, each "http" (CONNECT) or "socks5". NO_PROXY /
// no_proxy exclude hosts in every case.
ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, std::string_view port,
                        const Environment& environment);

// Whether the NO_PROXY list `list` excludes `host`:`port`: comma-separated entries, each "*",
// a host name (matching itself and its subdomains; a leading "." is optional), or an IP
// address, optionally followed by ":port".
bool noProxyExcludes(std::string_view list, std::string_view host, std::string_view port);

}  // namespace mqtt
