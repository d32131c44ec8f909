// The TCP path to the broker (direct or through a proxy), plain TCP and Unix-domain streams.
#include "mqtt/transport_tcp.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/port.h"
#include "mqtt/errors.h"
#include "mqtt/http_connect.h"
#include "mqtt/lookup.h"
#include "mqtt/proxy.h"
#include "mqtt/socket_stream.h"
#include "mqtt/socks5.h"

namespace mqtt::detail {

asio::awaitable<std::error_code> connectDirect(tcp::socket& socket, const std::string& host,
                                               const std::string& port, Deadline deadline) {
  // An address literal needs no lookup; skipping it also spares the lookup thread that an
  // asynchronous resolve starts and keeps for the rest of the process.
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(host, literalError);
  const std::optional<std::uint16_t> numericPort = base::parsePort(port);
  if (!literalError && numericPort) {
    candidates.emplace_back(literal, *numericPort);
  } else {
    auto resolved = co_await resolveWithin(host, port, deadline);
    if (auto* error = std::get_if<std::error_code>(&resolved)) co_return *error;
    candidates = std::move(std::get<std::vector<tcp::endpoint>>(resolved));
  }

  std::error_code last = boost::system::error_code(asio::error::host_not_found);
  for (const tcp::endpoint& endpoint : candidates) {
    boost::system::error_code ec;
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Small packets go out at once: MQTT waits for answers to single short packets.
    socket.set_option(tcp::no_delay(true), ec);
    auto connected = co_await beforeDeadline(socket.async_connect(endpoint, nothrow), deadline,
                                             [&] { socket.close(ec); });
    if (!connected) co_return errc::connect_timeout;
    std::tie(ec) = *connected;
    if (!ec) co_return std::error_code{};
    last = ec;
  }
  co_return last;
}

asio::awaitable<std::error_code> connectTcpPath(tcp::socket& socket, const std::string& scheme,
                                                const std::string& host, const std::string& port,
                                                const Environment& environment, Deadline deadline) {
  ProxyChoice choice = chooseProxy(scheme, host, port, environment);
  if (choice.kind == ProxyKind::unusable) co_return errc::proxy_failed;
  if (choice.kind == ProxyKind::none)
    co_return co_await connectDirect(socket, host, port, deadline);

  if (auto ec = co_await connectDirect(socket, choice.proxy.host, choice.proxy.port, deadline))
    co_return proxyUnreachable(ec);
  const auto closeSocket = [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // if/else, not a conditional expression: GCC 12 destroys the result of a conditional
  // expression with co_await in both branches too early when its type is not trivial.
  std::optional<std::error_code> ec;
  if (choice.kind == ProxyKind::socks5) {
    ec = co_await beforeDeadline(socks5Connect(socket, choice.proxy, host, port), deadline,
                                 closeSocket);
  } else {
    ec = co_await beforeDeadline(httpConnect(socket, choice.proxy, host, port), deadline,
                                 closeSocket);
  }
  co_return ec.value_or(errc::connect_timeout);
}

asio::awaitable<OpenResult> openTcpStream(const Url& url, const Environment& environment,
                                          Deadline deadline) {
  if (url.port.empty()) co_return OpenResult{errc::missing_port, nullptr};
  auto stream = std::make_unique<SocketStream<tcp::socket>>(co_await asio::this_coro::executor);
  if (auto ec = co_await connectTcpPath(stream->socket(), url.scheme, url.host, url.port,
                                        environment, deadline))
    co_return OpenResult{ec, nullptr};
  co_return OpenResult{std::error_code{}, std::move(stream)};
}

asio::awaitable<OpenResult> openUnixStream(const Url& url, Deadline deadline) {
  using unix_socket = asio::local::stream_protocol;
  const std::string path = url.host.empty() ? url.path : url.host;
  if (path.empty())
    co_return OpenResult{std::make_error_code(std::errc::invalid_argument), nullptr};
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return OpenResult{std::make_error_code(std::errc::filename_too_long), nullptr};

  auto stream =
      std::make_unique<SocketStream<unix_socket::socket>>(co_await asio::this_coro::executor);
  auto connected =
      co_await beforeDeadline(stream->socket().async_connect(unix_socket::endpoint(path), nothrow),
                              deadline, [&] { stream->close(); });
  if (!connected) co_return OpenResult{errc::connect_timeout, nullptr};
  if (auto [ec] = *connected; ec) co_return OpenResult{ec, nullptr};
  co_return OpenResult{std::error_code{}, std::move(stream)};
}

}  // namespace mqtt::detail
