// Pieces shared by the transports: the deadline watchdog and the TCP path to the broker,
// direct or through a proxy. Internal to the mqtt library.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client.h"
#include "mqtt/proxy.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

// Completion token that hands back the error code instead of throwing.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Runs `onExpiry` when `deadline` passes while the watchdog lives. `onExpiry` closes whatever
// the guarded operations wait on, so that they complete with an error at once. The handler
// runs on `executor`, which must serialise it with the guarded operations (a strand or a
// single-threaded context).
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, Deadline deadline,
           std::function<void()> onExpiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool expired() const;
  // `ec`, or connect_timeout when the failure came from the deadline passing.
  std::error_code verdict(std::error_code ec) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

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
asio::awaitable<OpenResult> openTlsStream(const Url& url, const Environment& environment,
                                          Deadline deadline);
asio::awaitable<OpenResult> openWebSocketStream(const Url& url, bool secure,
                                                const Environment& environment, Deadline deadline);

}  // namespace mqtt::detail
