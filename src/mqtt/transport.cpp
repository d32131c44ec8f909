/*
 * Chooses the transport for a broker URL by its scheme. checkServer judges the URL alone, without
 * touching the network, while openStream picks the opener and, for TLS schemes, the context it
 * needs. Both rely on the same scheme tests, so a new scheme has to be added to both functions,
 * and to the list in the last message of checkServer.
 */
#include "mqtt/transport.h"

#include "mqtt/errors.h"
#include "mqtt/tls_context.h"
#include "mqtt/transport_tcp.h"
#include "mqtt/transport_tls.h"
#include "mqtt/transport_ws.h"

namespace mqtt {

namespace {

bool isTcpScheme(const std::string& s) {
  return s == "tcp" || s == "mqtt";
}
bool isWebSocketScheme(const std::string& s) {
  return s == "ws" || s == "wss";
}

}  // namespace

base::Verdict checkServer(const Url& url) {
  const std::string& s = url.scheme;
  const std::string form = s + "://HOST:PORT";
  // Checked first: wss is a TLS scheme too, but its port may be left out.
  if (isWebSocketScheme(s)) {
    if (url.host.empty()) return "no host (" + s + "://HOST[:PORT][/PATH])";
    return {};
  }
  if (isTcpScheme(s) || detail::isTlsScheme(s)) {
    if (url.host.empty()) return "no host (" + form + ")";
    if (url.port.empty()) return "no port (" + form + ")";
    return {};
  }
  if (s == "unix") {
    if (url.host.empty() && url.path.empty()) return "no path (unix:///PATH)";
    return {};
  }
  return "unknown scheme \"" + s + "\" (tcp, mqtt, ssl, tls, mqtts, tcps, mqtt+ssl, ws, wss, unix)";
}

boost::asio::awaitable<base::Result<std::unique_ptr<Stream>>> openStream(
    const Url& url, const Environment& environment, Deadline deadline,
    const std::shared_ptr<boost::asio::ssl::context>& tls) {
  const std::string& s = url.scheme;
  if (isTcpScheme(s)) co_return co_await detail::openTcpStream(url, environment, deadline);
  // A variable, not a temporary in a co_await expression: GCC 12 destroys those twice.
  std::shared_ptr<boost::asio::ssl::context> context;
  // Loading with no files named cannot report a problem, so the context is set for every TLS
  // scheme. For ws it stays null, which means no TLS.
  if (detail::isTlsScheme(s)) context = tls ? tls : detail::loadTlsContext({}).context;
  // Must come before the TLS test: wss passes both, and would otherwise get a TLS stream without
  // the WebSocket handshake.
  if (isWebSocketScheme(s))
    co_return co_await detail::openWebSocketStream(url, context, environment, deadline);
  if (detail::isTlsScheme(s))
    co_return co_await detail::openTlsStream(url, context, environment, deadline);
  if (s == "unix") co_return co_await detail::openUnixStream(url, deadline);
  co_return base::Result<std::unique_ptr<Stream>>(errc::unknown_protocol);
}

}  // namespace mqtt
