// Feeds arbitrary broker addresses and proxy variables to the URL parser and the proxy choice,
// as start-up and every connection attempt do with what the command line and the environment
// hold. The input is lines: the broker URL, ALL_PROXY (also all_proxy), NO_PROXY,
// HTTP_PROXY, HTTPS_PROXY. Beyond not crashing: a chosen proxy always has a valid port, and
// NO_PROXY matching does not depend on the case of the host.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/port.h"
#include "mqtt/proxy.h"
#include "mqtt/url.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (std::size_t start = 0; fields.size() < 5;) {
    const std::size_t end = input.find('\n', start);
    fields.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(5);
  const mqtt::Environment environment = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "ALL_PROXY" || name == "all_proxy") return fields[1];
    if (name == "NO_PROXY") return fields[2];
    if (name == "HTTP_PROXY") return fields[3];
    if (name == "HTTPS_PROXY") return fields[4];
    return std::nullopt;
  };

  const auto url = mqtt::parseUrl(fields[0]);
  const std::string host = url ? url->host : fields[0];
  const std::string port = url ? url->port : "1883";
  require(mqtt::noProxyExcludes(fields[2], host, port) ==
          mqtt::noProxyExcludes(fields[2], upper(host), port));
  if (!url) return 0;
  require(url->port.empty() || base::parsePort(url->port));
  for (const char* scheme : {"tcp", "ssl", "ws", "wss"}) {
    const mqtt::ProxyChoice choice = mqtt::chooseProxy(scheme, url->host, url->port, environment);
    if (choice.kind == mqtt::ProxyKind::socks5 || choice.kind == mqtt::ProxyKind::httpConnect)
      require(base::parsePort(choice.proxy.port).has_value());
  }
  return 0;
}
