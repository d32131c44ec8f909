/*
 * Splits the broker option at its commas and turns an entry into a full URL, a name to display or
 * a verdict on its address. The name and the verdict both come from parsing what brokerURL
 * completes, so they concern the same URL. Hiding passwords works on the raw text instead, and so
 * needs no entry to parse.
 */
#include "alert/broker_url.h"

#include <string>
#include <string_view>

#include "base/host.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace alert {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One entry's password hidden: the user information is what comes before the last "@" of
// the authority, and its password what follows its first ":".
std::string entryWithoutPassword(std::string_view entry) {
  const auto scheme = entry.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto slash = entry.find('/', start);
  const std::string_view authority =
      entry.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(entry);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(entry);
  return std::string(entry.substr(0, start + colon + 1)) + "***" +
         std::string(entry.substr(start + at));
}

}  // namespace

// Empty pieces are kept: "a,,b" gives three entries and an empty option gives one empty entry, so
// the result is never empty.
std::vector<std::string> brokerEntries(std::string_view broker) {
  std::vector<std::string> entries;
  for (;;) {
    const auto comma = broker.find(',');
    entries.emplace_back(trimmed(broker.substr(0, comma)));
    if (comma == std::string_view::npos) return entries;
    broker.remove_prefix(comma + 1);
  }
}

std::string brokerURL(std::string_view entry) {
  std::string url(entry);
  if (url.starts_with(':')) url.insert(0, "127.0.0.1");
  if (url.find("://") == std::string::npos) url.insert(0, "tcp://");
  return url;
}

std::string brokerName(std::string_view entry) {
  const auto url = mqtt::parseUrl(brokerURL(entry));
  if (!url) return "";
  if (url->scheme == "unix") return url->path;
  return base::hostAndPort(url->host, url->port);
}

base::Verdict brokerAddressProblem(std::string_view entry) {
  if (entry.empty()) return std::string("no address (tcp://HOST:PORT)");
  const auto url = mqtt::parseUrl(brokerURL(entry));
  if (!url) return {};
  return mqtt::checkServer(*url);
}

std::string withoutPassword(std::string_view broker) {
  std::string text;
  for (;;) {
    const auto comma = broker.find(',');
    text += entryWithoutPassword(broker.substr(0, comma));
    if (comma == std::string_view::npos) return text;
    text += ',';
    broker.remove_prefix(comma + 1);
  }
}

}  // namespace alert
