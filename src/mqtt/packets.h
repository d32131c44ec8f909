// The wire layout of the MQTT packets this client sends and reads: the one place that knows
// fixed headers, remaining lengths and the order of fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mqtt/will.h"

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
};

// The largest remaining length four length bytes can carry.
inline constexpr std::size_t maxRemainingLength = 268'435'455;

// The largest remaining length accepted from a broker. Besides CONNACK, SUBACK and PINGRESP
// (a few bytes each) only PUBLISH on the client's own subscriptions comes, whose messages are
// short commands; anything near this is hostile or broken.
inline constexpr std::size_t maxIncomingRemainingLength = 64 * 1024;

struct ConnectFields {
  int level = 4;  // 4: "MQTT" (3.1.1); 3: "MQIsdp" (3.1)
  std::string_view clientID;
  std::string_view username;  // empty: not sent
  std::string_view password;  // sent only together with a user name
  std::uint16_t keepAliveSeconds = 30;
  std::optional<Will> will;  // none: the will flags stay 0
};

// CONNECT with a clean session. errc::packet_too_large when a field is longer than 65535
// bytes; std::errc::invalid_argument when the will's QoS is not 0, 1 or 2.
base::Result<Bytes> encodeConnect(const ConnectFields& fields);

// PUBLISH at QoS 0 without a packet identifier, or at QoS 1 under `packetId` (not 0).
// errc::packet_too_large when the topic is longer than 65535 bytes or the packet longer than
// the remaining length allows.
base::Result<Bytes> encodePublish(std::string_view topic, std::string_view payload, bool retain,
                                  std::uint16_t packetId = 0);
// Sets the DUP flag of a PUBLISH above QoS 0 that goes out again; one at QoS 0 stays as it is.
void markDuplicate(Bytes& publish);

Bytes encodePingreq();

// SUBSCRIBE for `topics`, each at QoS 0, under `packetId` (not 0). errc::packet_too_large when
// a topic is longer than 65535 bytes; std::errc::invalid_argument when there is none, or the
// identifier is 0.
base::Result<Bytes> encodeSubscribe(std::uint16_t packetId, std::span<const std::string> topics);

void appendRemainingLength(Bytes& out, std::size_t length);

struct RemainingLength {
  enum class Status { complete, incomplete, malformed };
  Status status = Status::incomplete;
  std::size_t value = 0;
  std::size_t size = 0;  // bytes the length took, when complete
};

// Reads the variable-length count that follows a fixed header's first byte.
RemainingLength decodeRemainingLength(std::span<const std::uint8_t> bytes);

struct Packet {
  std::uint8_t header = 0;  // type in the high nibble, flags in the low one
  Bytes body;               // everything after the remaining length
  PacketType type() const { return static_cast<PacketType>(header >> 4); }
};

// Cuts a byte stream into packets. Errors are final: the stream cannot be resynced. A packet
// whose announced remaining length exceeds the limit is refused as soon as its length bytes
// are in, without waiting for its body. Bytes of the packets returned are dropped when next()
// finds no whole packet, so from then until the next feed the buffer holds at most the start
// of the one packet in progress.
class PacketReader {
 public:
  explicit PacketReader(std::size_t maxRemaining = maxIncomingRemainingLength)
      : maxRemaining_(maxRemaining) {}

  void feed(std::span<const std::uint8_t> bytes);
  // The next whole packet, nullopt until one has arrived; errc::protocol_error for bad
  // framing, errc::packet_too_large for an announced length above the limit.
  base::Result<std::optional<Packet>> next();
  // Bytes held, those of packets already returned included.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<Packet> needMore();

  std::size_t maxRemaining_;
  Bytes buffer_;
  std::size_t start_ = 0;  // bytes at the front of buffer_ that next() has consumed
};

// Succeeds when a packet from the broker keeps its kind's rules: the flags of its fixed header,
// and a remaining length that holds what its kind carries (CONNACK: 2, PINGRESP: 0, SUBACK: a
// packet identifier and at least one return code, PUBLISH: its topic and, above QoS 0, a
// packet identifier; QoS 3, and the duplicate flag at QoS 0, break the rules).
// malformedPacket(type) when it breaks them, unexpectedPacket(type) for a kind only a broker
// receives (CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT) or a reserved one.
base::Result<> checkIncoming(const Packet& packet);

// A SUBACK: the packet identifier it answers and one return code per topic, in order (0, 1
// or 2: the QoS granted; 0x80: refused).
struct Suback {
  std::uint16_t packetId = 0;
  std::vector<std::uint8_t> returnCodes;
};
// The error of checkIncoming, or errc::protocol_error for another kind of packet.
base::Result<Suback> decodeSuback(const Packet& packet);

// A PUBLISH from the broker, with its payload as received.
struct InboundPublish {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};
// The error of checkIncoming, or errc::protocol_error for another kind of packet.
base::Result<InboundPublish> decodePublish(const Packet& packet);

// The packet identifier a PUBACK acknowledges; the error of checkIncoming, or
// errc::protocol_error for another kind of packet.
base::Result<std::uint16_t> decodePuback(const Packet& packet);

// Succeeds for CONNACK with return code 0; connackRefusal(code) for another return code;
// errc::protocol_error for anything that is not a well-formed CONNACK.
base::Result<> checkConnack(const Packet& packet);

}  // namespace mqtt
