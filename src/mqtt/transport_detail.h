// Pieces shared by the transports: the TCP path to the broker, direct or through a proxy, and
// the openers of each kind of stream. Internal to the mqtt library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client.h"
#include "mqtt/deadline.h"
#include "mqtt/proxy.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token that hands back the error code instead of throwing.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Resolves `host` and connects `socket` to each address in turn until one answers.
asio::awaitable<std::error_code> connectDirect(tcp::socket& socket, const std::string& host,
                                               const std::string& port, Deadline deadline);

// Connects `socket` to `host`:`port`, through the proxy the environment names for `scheme`,
// so that the bytes written next reach the broker.
asio::awaitable<std::error_code> connectTcpPath(tcp::socket& socket, const std::string& scheme,
                                                const std::string& host, const std::string& port,
                                                const Environment& environment, Deadline deadline);

using OpenResult = std::pair<std::error_code, std::unique_ptr<Stream>>;

asio::awaitable<OpenResult> openTcpStream(const Url& url, const Environment& environment,
                                          Deadline deadline);
asio::awaitable<OpenResult> openUnixStream(const Url& url, Deadline deadline);
// `tls` is the context of the TLS stream; for WebSocket, none means plain ws.
asio::awaitable<OpenResult> openTlsStream(const Url& url,
                                          const std::shared_ptr<asio::ssl::context>& tls,
                                          const Environment& environment, Deadline deadline);
asio::awaitable<OpenResult> openWebSocketStream(const Url& url,
                                                const std::shared_ptr<asio::ssl::context>& tls,
                                                const Environment& environment, Deadline deadline);

}  // namespace mqtt::detail
