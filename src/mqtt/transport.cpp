#include "mqtt/transport.h"

#include "mqtt/errors.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

boost::asio::awaitable<std::pair<std::error_code, std::unique_ptr<Stream>>> openStream(
    const Url& url, const Environment& environment,
    std::chrono::steady_clock::time_point deadline) {
  const std::string& s = url.scheme;
  if (s == "tcp" || s == "mqtt")
    co_return co_await detail::openTcpStream(url, environment, deadline);
  if (s == "ssl" || s == "tls" || s == "mqtts" || s == "tcps" || s == "mqtt+ssl")
    co_return co_await detail::openTlsStream(url, environment, deadline);
  if (s == "ws" || s == "wss")
    co_return co_await detail::openWebSocketStream(url, s == "wss", environment, deadline);
  if (s == "unix") co_return co_await detail::openUnixStream(url, deadline);
  co_return std::pair<std::error_code, std::unique_ptr<Stream>>{errc::unknown_protocol, nullptr};
}

}  // namespace mqtt
