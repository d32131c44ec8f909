#include "mqtt/errors.h"

#include <string>

namespace mqtt {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::no_servers:
        return "no servers defined to connect to";
      case errc::unknown_protocol:
        return "unknown protocol";
      case errc::missing_port:
        return "missing port in address";
      case errc::publish_timeout:
        return "publish was broken by timeout";
      case errc::not_connected:
        return "not connected to the broker";
      case errc::connect_timeout:
        return "connection attempt timed out";
      case errc::connection_refused:
        return "connection refused by the broker";
      case errc::protocol_error:
        return "the broker sent a malformed or unexpected packet";
      case errc::proxy_failed:
        return "the proxy refused the connection";
      case errc::packet_too_large:
        return "packet too large";
      case errc::ping_timeout:
        return "the broker did not answer the ping in time";
    }
    return "unknown mqtt error";
  }
};

}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}

std::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace mqtt
