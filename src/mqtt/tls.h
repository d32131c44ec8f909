// The TLS settings of every broker connection: trusted roots (the system's, or the CA file's),
// the client certificate when one is given, and host-name verification against the broker's
// host. Internal to the mqtt library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/ssl/context.hpp>

#include "mqtt/client.h"

namespace mqtt::detail {

// A client context built from the files as they are now, or why it cannot be.
struct LoadedTls {
  std::shared_ptr<boost::asio::ssl::context> context;  // set when problem is not
  std::optional<TlsFilesProblem> problem;
};

// Verifies the peer against files.caFile, or against the default verify paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR) when it is empty; presents the client certificate when
// files.certFile is set.
LoadedTls loadTlsContext(const TlsFiles& files);

// True for the schemes that put TLS on the connection.
bool isTlsScheme(const std::string& scheme);

// Sets SNI and the expected identity on one connection: `host` as a DNS name, or as an IP
// address when it is an IP literal.
std::error_code expectPeer(SSL* ssl, const std::string& host);
// Why a TLS handshake failed: the verification's own result when the broker's certificate
// did not verify, since that says which fault it has, else the handshake's error.
std::error_code handshakeError(SSL* ssl, const std::error_code& handshake);

}  // namespace mqtt::detail
