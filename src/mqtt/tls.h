// The TLS settings of every broker connection: the system's trusted roots and host-name
// verification against the broker's host. Internal to the mqtt library.
#pragma once

#include <string>
#include <system_error>

#include <boost/asio/ssl/context.hpp>

namespace mqtt::detail {

// A client context that verifies the peer against the default verify paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR).
boost::asio::ssl::context makeTlsContext();

// Sets SNI and the expected identity on one connection: `host` as a DNS name, or as an IP
// address when it is an IP literal.
std::error_code expectPeer(SSL* ssl, const std::string& host);

}  // namespace mqtt::detail
