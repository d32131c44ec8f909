// Errors of the MQTT client, as std::error_code values.
#pragma once

#include <string>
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
  superseded,          // a newer publish on the same topic stands in for it
  queue_full,          // no room among the packets waiting to be written
  not_acknowledged,    // a QoS 1 publish given up without the broker's PUBACK
  puback_timeout,      // the broker did not acknowledge a QoS 1 publish in time
};

const std::error_category& category();
std::error_code make_error_code(errc e);

// A CONNACK that refuses, by its return code (1 to 5 name the reason).
std::error_code connackRefusal(int returnCode);
// A packet from the broker, of `type` (the high nibble of its first byte), that breaks its
// kind's rules (fixed-header flags, remaining length), or that is of a kind a client never
// receives.
std::error_code malformedPacket(int type);
std::error_code unexpectedPacket(int type);
// A TLS handshake that failed because the broker's certificate did not verify, by OpenSSL's
// verification result.
std::error_code certificateRefusal(long verifyResult);
// The proxy itself could not be reached: the socket's error, compared equal to the same
// std::errc, but told apart so that the reason names the proxy and not the broker.
std::error_code proxyUnreachable(std::error_code socketError);
bool isProxyUnreachable(const std::error_code& error);
// What a proxy answered when it would not open the tunnel: a SOCKS5 reply code (1 to 255),
// its refusal of every login method offered or of the user name and password, or the
// status of an HTTP CONNECT answer. An answer that is not the proxy's protocol stays
// errc::proxy_failed.
std::error_code socksRefusal(int replyCode);
std::error_code socksNoLoginMethod();
std::error_code socksLoginRefused();
std::error_code httpProxyRefusal(int status);

// Why a connection attempt failed or a connection was lost, in a few lower-case words a user
// knows ("connection refused", "timed out", "name not found", "not authorised", the
// certificate's fault); `proxy` names the proxy ("HOST:PORT") when one is in use. It holds
// nothing the user gave as a secret.
std::string failureReason(const std::error_code& error, const std::string& proxy = {});

}  // namespace mqtt

template <>
struct std::is_error_code_enum<mqtt::errc> : std::true_type {};
