// TLS over the TCP path, and the checks of the broker's identity that the WebSocket transport
// shares. Internal to the mqtt library.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "mqtt/transport_tcp.h"

namespace mqtt::detail {

// `tls` is the context of the stream.
asio::awaitable<OpenResult> openTlsStream(const Url& url,
                                          const std::shared_ptr<asio::ssl::context>& tls,
                                          const Environment& environment, Deadline deadline);

// Sets SNI and the expected identity on one connection: `host` as a DNS name, or as an IP
// address when it is an IP literal.
base::Result<> expectPeer(SSL* ssl, const std::string& host);
// Why a TLS handshake failed: the verification's own result when the broker's certificate
// did not verify, since that says which fault it has, else the handshake's error.
std::error_code handshakeError(SSL* ssl, const std::error_code& handshake);

}  // namespace mqtt::detail
