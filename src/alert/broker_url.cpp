#include "alert/broker_url.h"

#include <string>
#include <string_view>

#include "base/host.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace alert {

std::string brokerURL(std::string_view broker) {
  std::string url(broker);
  if (url.starts_with(':')) url.insert(0, "127.0.0.1");
  if (url.find("://") == std::string::npos) url.insert(0, "tcp://");
  return url;
}

std::string brokerName(std::string_view broker) {
  const auto url = mqtt::parseUrl(brokerURL(broker));
  if (!url) return "";
  if (url->scheme == "unix") return url->path;
  return base::hostAndPort(url->host, url->port);
}

base::Verdict brokerAddressProblem(std::string_view broker) {
  if (broker.empty()) return std::string("no address (tcp://HOST:PORT)");
  const auto url = mqtt::parseUrl(brokerURL(broker));
  if (!url) return {};
  return mqtt::checkServer(*url);
}

}  // namespace alert
