// An HTTP CONNECT tunnel through a proxy, with basic proxy authentication when the proxy URL
// carries user information. Internal to the mqtt library.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "mqtt/url.h"

namespace mqtt::detail {

// The request that asks the proxy for a tunnel to `host`:`port`.
std::string httpConnectRequest(const Url& proxy, const std::string& host, const std::string& port);

// On `socket`, already connected to the proxy, opens the tunnel; succeeds on a 2xx answer.
// Reads no byte past the proxy's answer, so the tunnel's first bytes stay in the socket.
boost::asio::awaitable<base::Result<>> httpConnect(boost::asio::ip::tcp::socket& socket,
                                                   const Url& proxy, const std::string& host,
                                                   const std::string& port);

}  // namespace mqtt::detail
