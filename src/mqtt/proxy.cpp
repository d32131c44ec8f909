/*
 * Picks the proxy for a broker connection from environment variables. The scheme decides which
 * variables count, the no-proxy list can then veto the proxy, and only after that is the proxy's
 * URL parsed, so an excluded host connects directly even when the proxy value is unusable. Host
 * names are compared as lower-case text without a trailing dot and IP addresses by value; no name
 * is looked up.
 */
#include "mqtt/proxy.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace mqtt {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::string_view withoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<boost::asio::ip::address> asAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The first non-empty value among `names`.
std::string firstSet(const Environment& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable that is set but empty counts as unset, and the next name is tried.
    if (auto value = environment(name); value && !value->empty()) return *value;
  }
  return {};
}

bool isTcpOrTls(std::string_view scheme) {
  return scheme == "tcp" || scheme == "mqtt" || scheme == "ssl" || scheme == "tls" ||
         scheme == "mqtts" || scheme == "tcps" || scheme == "mqtt+ssl";
}

ProxyChoice withDefaultPort(ProxyKind kind, Url proxy, const char* port) {
  if (proxy.port.empty()) proxy.port = port;
  return {kind, std::move(proxy)};
}

// Expects `entry` lower-cased and not empty, since front() needs a character, and `host`
// lower-cased without its trailing dot.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<boost::asio::ip::address>& hostAddress,
                  std::string_view port) {
  // Split off an optional ":port"; "[v6]:port" and a bare IPv6 address stay intact.
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entryHost = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      entryPort = after.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // A single colon can only set off a port; "::1" has two and stays whole.
    std::size_t colon = entry.find(':');
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  // An address entry is settled here: it matches a host given as the same address, however
  // written, and never a name.
  if (auto entryAddress = asAddress(entryHost)) return hostAddress && *hostAddress == *entryAddress;
  if (hostAddress) return false;

  std::string_view name = withoutTrailingDot(entryHost);
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  // The character before the suffix must be a dot: "example.com" covers "mq.example.com" (index 14
  // - 11 - 1 = 2 is a dot) but not "myexample.com".
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

bool noProxyExcludes(std::string_view list, std::string_view host, std::string_view port) {
  std::string lowerHost = lower(withoutTrailingDot(host));
  auto hostAddress = asAddress(lowerHost);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Stray commas leave empty entries, which entryMatches() cannot take.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, lowerHost, hostAddress, port)) return true;
  }
  return false;
}

ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, std::string_view port,
                        const Environment& environment) {
  if (!environment) return {};
  std::string proxyText;
  bool webSocket = scheme == "ws" || scheme == "wss";
  if (isTcpOrTls(scheme)) {
    // all_proxy switches the proxy on; when ALL_PROXY is set too and not empty, its value is the
    // one used.
    auto trigger = environment("all_proxy");
    if (!trigger || trigger->empty()) return {};
    proxyText = firstSet(environment, {"ALL_PROXY", "all_proxy"});
  } else if (scheme == "ws") {
    proxyText = firstSet(environment, {"HTTP_PROXY", "http_proxy"});
  } else if (scheme == "wss") {
    proxyText = firstSet(environment, {"HTTPS_PROXY", "https_proxy"});
  }
  // Also the way out for a scheme that none of the branches knows.
  if (proxyText.empty()) return {};
  if (noProxyExcludes(firstSet(environment, {"NO_PROXY", "no_proxy"}), host, port)) return {};

  // An HTTP proxy variable without a scheme customarily means an HTTP proxy.
  if (webSocket && proxyText.find("://") == std::string::npos) proxyText = "http://" + proxyText;
  auto proxy = parseUrl(proxyText);
  if (proxy && (proxy->scheme == "socks5" || proxy->scheme == "socks5h"))
    return withDefaultPort(ProxyKind::socks5, std::move(*proxy), "1080");
  if (!webSocket) return {};
  if (proxy && proxy->scheme == "http")
    return withDefaultPort(ProxyKind::httpConnect, std::move(*proxy), "80");
  // Reported rather than treated as no proxy, so that a configured proxy is not silently bypassed;
  // the URL is empty when it did not parse.
  return {ProxyKind::unusable, proxy.value_or(Url{})};
}

}  // namespace mqtt
