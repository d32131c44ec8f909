// The client side of a SOCKS5 CONNECT, with user-name and password authentication when the
// proxy URL carries user information. Internal to the mqtt library.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "mqtt/url.h"

namespace mqtt::detail {

// On `socket`, already connected to the proxy, asks for a connection to `host`:`port`. An IP
// literal travels as an address, any other host as a name that the proxy resolves.
boost::asio::awaitable<base::Result<>> socks5Connect(boost::asio::ip::tcp::socket& socket,
                                                     const Url& proxy, const std::string& host,
                                                     const std::string& port);

}  // namespace mqtt::detail
