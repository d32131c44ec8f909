#include "mqtt/transport.h"

#include "mqtt/errors.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

namespace {

bool isTcpScheme(const std::string& s) {
  return s == "tcp" || s == "mqtt";
}
bool isTlsScheme(const std::string& s) {
  return s == "ssl" || s == "tls" || s == "mqtts" || s == "tcps" || s == "mqtt+ssl";
}
bool isWebSocketScheme(const std::string& s) {
  return s == "ws" || s == "wss";
}

}  // namespace

std::optional<std::string> unusableServer(const Url& url) {
  const std::string& s = url.scheme;
  const std::string form = s + "://HOST:PORT";
  if (isTcpScheme(s) || isTlsScheme(s)) {
    if (url.host.empty()) return "no host (" + form + ")";
    if (url.port.empty()) return "no port (" + form + ")";
    return std::nullopt;
  }
  if (isWebSocketScheme(s)) {
    if (url.host.empty()) return "no host (" + s + "://HOST[:PORT][/PATH])";
    return std::nullopt;
  }
  if (s == "unix") {
    if (url.host.empty() && url.path.empty()) return "no path (unix:///PATH)";
    return std::nullopt;
  }
  return "unknown scheme \"" + s + "\" (tcp, mqtt, ssl, tls, mqtts, tcps, mqtt+ssl, ws, wss, unix)";
}

boost::asio::awaitable<std::pair<std::error_code, std::unique_ptr<Stream>>> openStream(
    const Url& url, const Environment& environment,
    std::chrono::steady_clock::time_point deadline) {
  const std::string& s = url.scheme;
  if (isTcpScheme(s)) co_return co_await detail::openTcpStream(url, environment, deadline);
  if (isTlsScheme(s)) co_return co_await detail::openTlsStream(url, environment, deadline);
  if (isWebSocketScheme(s))
    co_return co_await detail::openWebSocketStream(url, s == "wss", environment, deadline);
  if (s == "unix") co_return co_await detail::openUnixStream(url, deadline);
  co_return std::pair<std::error_code, std::unique_ptr<Stream>>{errc::unknown_protocol, nullptr};
}

}  // namespace mqtt
