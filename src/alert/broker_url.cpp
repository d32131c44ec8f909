#include <string>
#include <string_view>

#include "alert/alert.h"

std::string brokerURL(std::string_view broker) {
  std::string url(broker);
  if (url.starts_with(':')) url.insert(0, "127.0.0.1");
  if (url.find("://") == std::string::npos) url.insert(0, "tcp://");
  return url;
}
