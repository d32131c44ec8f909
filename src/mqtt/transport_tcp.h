// The TCP path to the broker, direct or through a proxy, which the other transports build on,
// and the plain streams: TCP and Unix-domain. Internal to the mqtt library.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt/deadline.h"
#include "mqtt/environment.h"
#include "mqtt/nothrow.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Resolves `host` and connects `socket` to the first of its addresses that answers: the next
// address is tried beside the others when the last one started has not answered within
// 250 ms, or at once when it failed; the others are closed. All within `deadline`. A name's
// addresses are tried from where the last attempt at it left them (see Place in lookup.h).
asio::awaitable<base::Result<>> connectDirect(tcp::socket& socket, const std::string& host,
                                              const std::string& port, Deadline deadline);

// Connects `socket` to `host`:`port`, through the proxy the environment names for `scheme`,
// so that the bytes written next reach the broker.
asio::awaitable<base::Result<>> connectTcpPath(tcp::socket& socket, const std::string& scheme,
                                               const std::string& host, const std::string& port,
                                               const Environment& environment, Deadline deadline);

// The stream to `url` opened but gave no working MQTT session: the name its TCP path looked
// up (the broker's, or the proxy's) is looked up again by the next attempt, which starts past
// the address this one used. Nothing for a Unix-domain socket.
void passOverTcpPath(const asio::any_io_executor& executor, const Url& url,
                     const Environment& environment);

// The stream to the broker, or why there is none.
using OpenResult = base::Result<std::unique_ptr<Stream>>;

asio::awaitable<OpenResult> openTcpStream(const Url& url, const Environment& environment,
                                          Deadline deadline);
asio::awaitable<OpenResult> openUnixStream(const Url& url, Deadline deadline);

}  // namespace mqtt::detail
