// Errors of the MQTT client, as std::error_code values.
#pragma once

#include <system_error>

namespace mqtt {

enum class errc {
  no_servers = 1,      // "no servers defined to connect to"
  unknown_protocol,    // "unknown protocol"
  missing_port,        // the address names no port
  publish_timeout,     // "publish was broken by timeout"
  not_connected,       // "not connected to the broker"
  connect_timeout,     // the attempt's deadline passed
  connection_refused,  // CONNACK with a non-zero return code
  protocol_error,      // the broker sent something that is not MQTT
  proxy_failed,        // the proxy refused the tunnel
  packet_too_large,    // a field or the whole packet exceeds what MQTT can carry
  ping_timeout,        // the broker did not answer PINGREQ in time
};

const std::error_category& category();
std::error_code make_error_code(errc e);

}  // namespace mqtt

template <>
struct std::is_error_code_enum<mqtt::errc> : std::true_type {};
