// WebSocket (ws) and WebSocket over TLS (wss) over the TCP path: subprotocol "mqtt", one
// binary message per write, no compression.
#include "mqtt/transport_ws.h"

#include <functional>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/host.h"
#include "mqtt/errors.h"
#include "mqtt/transport_tls.h"

namespace mqtt::detail {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

struct PlainSocket {
  explicit PlainSocket(const asio::any_io_executor& executor) : ws(executor) {}
  websocket::stream<tcp::socket> ws;
};

// The context is a member declared before the stream, so it outlives the stream's session.
struct SecureSocket {
  SecureSocket(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls)
      : context(std::move(tls)), ws(executor, *context) {}
  std::shared_ptr<ssl::context> context;
  websocket::stream<ssl::stream<tcp::socket>> ws;
};

template <typename Socket>
class WebSocketStream final : public Stream {
 public:
  template <typename... Args>
  explicit WebSocketStream(Args&&... args) : socket_(std::forward<Args>(args)...) {}
  auto& ws() { return socket_.ws; }

  asio::awaitable<base::Result<>> write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await ws().async_write(asio::buffer(data.data(), data.size()), nothrow);
    if (ec) co_return std::error_code(ec);
    co_return base::Result<>();
  }

  // Bytes of consecutive messages form one byte stream; what a message holds beyond
  // `buffer` stays in the WebSocket stream for the next call.
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto [ec, n] =
          co_await ws().async_read_some(asio::buffer(buffer.data(), buffer.size()), nothrow);
      if (ec) co_return std::error_code(ec);
      if (n > 0 || buffer.empty()) co_return n;
    }
  }

  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws()).close(ignored);
  }

  std::string peerAddress() const override {
    boost::system::error_code ec;
    const auto peer = beast::get_lowest_layer(socket_.ws).remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
  }

 private:
  Socket socket_;
};

// The request target: the URL's path and query, "/" when it has none.
std::string requestTarget(const Url& url) {
  std::string target = url.path.substr(0, url.path.find('#'));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return target;
}

std::string hostHeader(const Url& url, const std::string& defaultPort) {
  return base::hostAndPort(url.host, url.port == defaultPort ? "" : url.port);
}

template <typename Ws>
asio::awaitable<base::Result<>> webSocketHandshake(Ws& ws, const Url& url,
                                                   const std::string& defaultPort) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "mqtt");
  }));
  ws.set_option(websocket::permessage_deflate{});  // both directions off
  ws.binary(true);
  ws.auto_fragment(false);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, hostHeader(url, defaultPort),
                                          requestTarget(url), nothrow);
  if (ec) co_return std::error_code(ec);
  // A server that picks a subprotocol we did not offer does not speak MQTT to us.
  auto chosen = response[beast::http::field::sec_websocket_protocol];
  if (!chosen.empty() && !beast::iequals(chosen, "mqtt")) co_return errc::protocol_error;
  co_return base::Result<>();
}

// The stream once its WebSocket handshake has ended: in time and accepted, or the error,
// after `passOver`.
OpenResult opened(const std::optional<base::Result<>>& handshake, std::unique_ptr<Stream> stream,
                  const std::function<void()>& passOver) {
  if (handshake && *handshake) return stream;
  passOver();
  if (!handshake) return errc::connect_timeout;
  return handshake->error();
}

}  // namespace

asio::awaitable<OpenResult> openWebSocketStream(const Url& url,
                                                const std::shared_ptr<ssl::context>& tlsContext,
                                                const Environment& environment, Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  const bool secure = tlsContext != nullptr;
  const std::string defaultPort = secure ? "443" : "80";
  const std::string port = url.port.empty() ? defaultPort : url.port;
  // The address took the connection and gave no session: the next attempt goes past it.
  const auto passOver = [&] { passOverTcpPath(executor, url, environment); };

  if (!secure) {
    auto stream = std::make_unique<WebSocketStream<PlainSocket>>(executor);
    if (auto path = co_await connectTcpPath(beast::get_lowest_layer(stream->ws()), url.scheme,
                                            url.host, port, environment, deadline);
        !path)
      co_return OpenResult(path.error());
    auto handshake = co_await beforeDeadline(webSocketHandshake(stream->ws(), url, defaultPort),
                                             deadline, [&] { stream->close(); });
    co_return opened(handshake, std::move(stream), passOver);
  }

  auto stream = std::make_unique<WebSocketStream<SecureSocket>>(executor, tlsContext);
  auto& tls = stream->ws().next_layer();
  if (auto peer = expectPeer(tls.native_handle(), url.host); !peer)
    co_return OpenResult(peer.error());
  if (auto path = co_await connectTcpPath(tls.next_layer(), url.scheme, url.host, port, environment,
                                          deadline);
      !path)
    co_return OpenResult(path.error());
  const auto closeStream = [&] { stream->close(); };
  auto tlsHandshake = co_await beforeDeadline(
      tls.async_handshake(ssl::stream_base::client, nothrow), deadline, closeStream);
  if (!tlsHandshake) {
    passOver();
    co_return OpenResult(errc::connect_timeout);
  }
  if (auto [ec] = *tlsHandshake; ec) {
    passOver();
    co_return OpenResult(handshakeError(tls.native_handle(), ec));
  }
  auto handshake = co_await beforeDeadline(webSocketHandshake(stream->ws(), url, defaultPort),
                                           deadline, closeStream);
  co_return opened(handshake, std::move(stream), passOver);
}

}  // namespace mqtt::detail
