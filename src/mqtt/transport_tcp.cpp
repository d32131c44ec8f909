// The TCP path to the broker (direct or through a proxy), plain TCP and Unix-domain streams.
#include "mqtt/transport_tcp.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/port.h"
#include "mqtt/errors.h"
#include "mqtt/http_connect.h"
#include "mqtt/lookup.h"
#include "mqtt/proxy.h"
#include "mqtt/socket_stream.h"
#include "mqtt/socks5.h"

namespace mqtt::detail {

namespace {

using namespace std::chrono_literals;

// How long an address has to connect before the next one is tried beside it.
constexpr auto kNextAddressDelay = 250ms;

// The addresses in the order they are tried: the system's first, then the families taken
// in turn, so that a family that does not work costs one delay and not one per address.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& addresses) {
  if (addresses.empty()) return {};
  const bool firstIsV6 = addresses.front().address().is_v6();
  std::vector<tcp::endpoint> first, other, order;
  for (const tcp::endpoint& e : addresses)
    (e.address().is_v6() == firstIsV6 ? first : other).push_back(e);
  for (std::size_t n = 0; n < first.size() || n < other.size(); ++n) {
    if (n < first.size()) order.push_back(first[n]);
    if (n < other.size()) order.push_back(other[n]);
  }
  return order;
}

// The connections under way to several addresses of one name; shared with their handlers,
// which may run after the attempt is over.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wake(executor) {}
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // one per address started
  std::size_t running = 0;
  std::size_t failed = 0;
  std::optional<std::size_t> winner;
  std::error_code last = boost::system::error_code(asio::error::host_not_found);
  asio::steady_timer wake;  // cancelled by each connection that ends

  void closeAllBut(std::optional<std::size_t> keep) {
    for (std::size_t n = 0; n < sockets.size(); ++n) {
      if (keep == n) continue;
      boost::system::error_code ignored;
      sockets[n]->close(ignored);
    }
  }
};

// Starts connecting to `endpoint`; the race learns how it ended.
void startConnecting(const std::shared_ptr<Race>& race, const tcp::endpoint& endpoint) {
  auto socket = std::make_unique<tcp::socket>(race->wake.get_executor());
  boost::system::error_code ec;
  socket->open(endpoint.protocol(), ec);
  if (ec) {
    race->last = ec;
    ++race->failed;
    return;
  }
  // Small packets go out at once: MQTT waits for answers to single short packets.
  socket->set_option(tcp::no_delay(true), ec);
  const std::size_t index = race->sockets.size();
  tcp::socket& s = *socket;
  race->sockets.push_back(std::move(socket));
  ++race->running;
  s.async_connect(endpoint, [race, index](const boost::system::error_code& error) {
    --race->running;
    if (race->winner) return;  // closed because another won, or late
    if (error) {
      race->last = error;
      ++race->failed;
    } else {
      race->winner = index;
    }
    race->wake.cancel();
  });
}

// The port the TCP path to `url` goes to: a WebSocket address may leave it out, and then goes
// to 80 or 443, as openWebSocketStream fills it in.
std::string tcpPortOf(const Url& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "ws") return "80";
  if (url.scheme == "wss") return "443";
  return "";
}

}  // namespace

asio::awaitable<base::Result<>> connectDirect(tcp::socket& socket, const std::string& host,
                                              const std::string& port, Deadline deadline) {
  // An address literal needs no lookup; skipping it also spares the lookup thread that an
  // asynchronous resolve starts and keeps for the rest of the process.
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(host, literalError);
  const std::optional<std::uint16_t> numericPort = base::parsePort(port);
  const bool looked = literalError || !numericPort;
  if (!looked) {
    candidates.emplace_back(literal, *numericPort);
  } else {
    auto resolved = co_await resolveWithin(host, port, deadline);
    if (!resolved) co_return resolved.error();
    candidates = interleaveFamilies(*resolved);
    // Carries on where the last attempt stopped: a name with more addresses that do not answer
    // than one attempt can try would otherwise never reach those after them.
    const Place place = lookupsOf(co_await asio::this_coro::executor).place(host, port);
    if (place.next)
      std::rotate(candidates.begin(), std::find(candidates.begin(), candidates.end(), *place.next),
                  candidates.end());
  }

  // Every address within the one deadline: the next starts when the last started has not
  // connected within a short delay, or at once when it failed. The first to connect is kept.
  boost::system::error_code ignored;
  socket.close(ignored);
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  // Whatever ends the attempt, no connection of it stays open but the one kept.
  struct CloseLosers {
    Race& race;
    ~CloseLosers() { race.closeAllBut(race.winner); }
  } closeLosers{*race};
  std::size_t next = 0;
  std::size_t failedBefore = 0;
  base::Clock& clock = *deadline.clock;
  base::Clock::time_point nextAt = clock.now();
  while (!race->winner) {
    const bool lastFailed = race->failed != failedBefore;
    failedBefore = race->failed;
    const auto now = clock.now();
    if (next < candidates.size() && (race->running == 0 || lastFailed || now >= nextAt)) {
      startConnecting(race, candidates[next++]);
      nextAt = now + kNextAddressDelay;
      continue;  // a failure to open is seen at once
    }
    if (race->running == 0 || now >= deadline.at) break;
    const auto wakeAt = next < candidates.size() ? std::min(deadline.at, nextAt) : deadline.at;
    race->wake.expires_after(wakeAt - now);
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
      co_return std::error_code(boost::system::error_code(asio::error::operation_aborted));
  }
  // The next attempt starts at the first address this one did not try, or at the first of all
  // when it tried every one; after a connection, at the address that connected.
  const auto untried =
      next < candidates.size() ? std::optional<tcp::endpoint>(candidates[next]) : std::nullopt;
  if (!race->winner) {
    // None of the addresses works now: the next attempt asks for them again.
    if (looked) {
      forgetLookup(executor, host, port);
      lookupsOf(executor).setPlace(host, port, {.next = untried});
    }
    if (race->running > 0) co_return errc::connect_timeout;
    co_return race->last;
  }
  if (looked) {
    lookupsOf(executor).setPlace(host, port,
                                 {.next = candidates[*race->winner], .pastConnected = untried});
  }
  socket = std::move(*race->sockets[*race->winner]);
  co_return base::Result<>();
}

asio::awaitable<base::Result<>> connectTcpPath(tcp::socket& socket, const std::string& scheme,
                                               const std::string& host, const std::string& port,
                                               const Environment& environment, Deadline deadline) {
  ProxyChoice choice = chooseProxy(scheme, host, port, environment);
  if (choice.kind == ProxyKind::unusable) co_return errc::proxy_failed;
  if (choice.kind == ProxyKind::none)
    co_return co_await connectDirect(socket, host, port, deadline);

  if (auto reached = co_await connectDirect(socket, choice.proxy.host, choice.proxy.port, deadline);
      !reached)
    co_return proxyUnreachable(reached.error());
  const auto closeSocket = [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // if/else, not a conditional expression: GCC 12 destroys the result of a conditional
  // expression with co_await in both branches too early when its type is not trivial.
  std::optional<base::Result<>> tunnel;
  if (choice.kind == ProxyKind::socks5) {
    tunnel = co_await beforeDeadline(socks5Connect(socket, choice.proxy, host, port), deadline,
                                     closeSocket);
  } else {
    tunnel = co_await beforeDeadline(httpConnect(socket, choice.proxy, host, port), deadline,
                                     closeSocket);
  }
  co_return tunnel.value_or(base::Result<>(errc::connect_timeout));
}

void passOverTcpPath(const asio::any_io_executor& executor, const Url& url,
                     const Environment& environment) {
  if (url.scheme == "unix") return;
  const std::string port = tcpPortOf(url);
  const ProxyChoice choice = chooseProxy(url.scheme, url.host, port, environment);
  if (choice.kind == ProxyKind::unusable) return;
  // Through a proxy, the proxy's name is the one looked up; the broker's is the proxy's own
  // business.
  if (choice.kind == ProxyKind::none) {
    lookupsOf(executor).passOver(url.host, port);
  } else {
    lookupsOf(executor).passOver(choice.proxy.host, choice.proxy.port);
  }
}

asio::awaitable<OpenResult> openTcpStream(const Url& url, const Environment& environment,
                                          Deadline deadline) {
  if (url.port.empty()) co_return OpenResult(errc::missing_port);
  auto stream = std::make_unique<SocketStream<tcp::socket>>(co_await asio::this_coro::executor);
  if (auto path = co_await connectTcpPath(stream->socket(), url.scheme, url.host, url.port,
                                          environment, deadline);
      !path)
    co_return OpenResult(path.error());
  co_return OpenResult(std::move(stream));
}

asio::awaitable<OpenResult> openUnixStream(const Url& url, Deadline deadline) {
  using unix_socket = asio::local::stream_protocol;
  const std::string path = url.host.empty() ? url.path : url.host;
  if (path.empty()) co_return OpenResult(std::make_error_code(std::errc::invalid_argument));
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return OpenResult(std::make_error_code(std::errc::filename_too_long));

  auto stream =
      std::make_unique<SocketStream<unix_socket::socket>>(co_await asio::this_coro::executor);
  auto connected =
      co_await beforeDeadline(stream->socket().async_connect(unix_socket::endpoint(path), nothrow),
                              deadline, [&] { stream->close(); });
  if (!connected) co_return OpenResult(errc::connect_timeout);
  if (auto [ec] = *connected; ec) co_return OpenResult(std::error_code(ec));
  co_return OpenResult(std::move(stream));
}

}  // namespace mqtt::detail
