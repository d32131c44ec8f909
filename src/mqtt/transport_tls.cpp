// TLS over the TCP path.
#include "mqtt/transport_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>

#include "mqtt/errors.h"
#include "mqtt/socket_stream.h"

namespace mqtt::detail {

namespace ssl = asio::ssl;

base::Result<> expectPeer(SSL* ssl, const std::string& host) {
  // No host would switch the identity check off; refuse instead.
  if (host.empty()) return std::make_error_code(std::errc::invalid_argument);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return std::make_error_code(std::errc::invalid_argument);
  return {};
}

std::error_code handshakeError(SSL* ssl, const std::error_code& handshake) {
  // OpenSSL also reports X509_V_OK when no peer certificate arrived, so a handshake that broke off
  // earlier keeps its own error.
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return certificateRefusal(verified);
  return handshake;
}

namespace {

struct OwnedTlsContext {
  std::shared_ptr<ssl::context> context;
};

// A TLS stream that shares its context, so that the context outlives the stream (it is a
// base, so it is set before the stream is built and released after it).
class TlsSocket : private OwnedTlsContext, public ssl::stream<tcp::socket> {
 public:
  // The base takes over the pointer first, so the stream is built from the base's context and not
  // from the moved-from parameter. The pointer must not be null, as it is dereferenced here.
  TlsSocket(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls)
      : OwnedTlsContext{std::move(tls)}, ssl::stream<tcp::socket>(executor, *context) {}
};

}  // namespace

asio::awaitable<OpenResult> openTlsStream(const Url& url, const std::shared_ptr<ssl::context>& tls,
                                          const Environment& environment, Deadline deadline) {
  if (url.port.empty()) co_return OpenResult(errc::missing_port);
  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<SocketStream<TlsSocket>>(executor, tls);
  if (auto peer = expectPeer(stream->socket().native_handle(), url.host); !peer)
    co_return OpenResult(peer.error());
  if (auto path = co_await connectTcpPath(stream->socket().next_layer(), url.scheme, url.host,
                                          url.port, environment, deadline);
      !path)
    co_return OpenResult(path.error());

  auto handshake =
      co_await beforeDeadline(stream->socket().async_handshake(ssl::stream_base::client, nothrow),
                              deadline, [&] { stream->close(); });
  std::error_code failed;
  if (!handshake) {
    failed = errc::connect_timeout;
  } else if (auto [ec] = *handshake; ec) {
    failed = handshakeError(stream->socket().native_handle(), ec);
  }
  if (failed) {
    // The address took the connection and gave no TLS session: the next attempt goes past it.
    passOverTcpPath(executor, url, environment);
    co_return OpenResult(failed);
  }
  co_return OpenResult(std::move(stream));
}

}  // namespace mqtt::detail
