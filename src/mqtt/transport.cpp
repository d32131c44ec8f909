#include "mqtt/transport.h"

#include "mqtt/errors.h"
#include "mqtt/tls.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

boost::asio::awaitable<std::pair<std::error_code, std::unique_ptr<Stream>>> openStream(
    const Url& url, const Environment& environment, std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<boost::asio::ssl::context>& tls) {
  const std::string& s = url.scheme;
  if (s == "tcp" || s == "mqtt")
    co_return co_await detail::openTcpStream(url, environment, deadline);
  // A variable, not a temporary in a co_await expression: GCC 12 destroys those twice.
  std::shared_ptr<boost::asio::ssl::context> context;
  if (detail::isTlsScheme(s)) context = tls ? tls : detail::loadTlsContext({}).context;
  if (s == "ws" || s == "wss")
    co_return co_await detail::openWebSocketStream(url, context, environment, deadline);
  if (detail::isTlsScheme(s))
    co_return co_await detail::openTlsStream(url, context, environment, deadline);
  if (s == "unix") co_return co_await detail::openUnixStream(url, deadline);
  co_return std::pair<std::error_code, std::unique_ptr<Stream>>{errc::unknown_protocol, nullptr};
}

}  // namespace mqtt
