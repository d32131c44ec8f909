// The TLS context of every broker connection: trusted roots (the system's, or the CA file's)
// and the client certificate when one is given, read from the files. Internal to the mqtt
// library.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "mqtt/tls_files.h"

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

}  // namespace mqtt::detail
