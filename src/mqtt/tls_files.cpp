// Whether the TLS files can be used, and whether a broker URL asks for TLS.
#include "mqtt/tls_files.h"

#include "mqtt/tls_context.h"
#include "mqtt/url.h"

namespace mqtt {

std::optional<TlsFilesProblem> checkTlsFiles(const TlsFiles& files) {
  return detail::loadTlsContext(files).problem;
}

bool usesTls(std::string_view server) {
  const auto url = parseUrl(server);
  return url && detail::isTlsScheme(url->scheme);
}

}  // namespace mqtt
