/*
 * Builds the packets a client sends and takes apart those a broker sends back. The encoders check
 * field sizes before writing, since a length prefix that overflowed would corrupt the packet, and
 * return an error instead of bytes. Incoming bytes enter through PacketReader::feed and leave
 * next() as whole packets. Each decoder then tests the packet's type and runs checkIncoming before
 * it indexes the body, so the reads that follow rely on lengths already proven. The reader's
 * buffer and offset are the only state kept between calls.
 */
#include "mqtt/packets.h"

#include <string_view>

#include "mqtt/errors.h"

namespace mqtt {
namespace {

constexpr std::size_t maxString = 0xFFFF;

// High byte first: 0x0102 becomes 01 02. A value above 0xFFFF would lose its upper bits without an
// error, so callers compare against maxString beforehand.
void appendU16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void appendString(Bytes& out, std::string_view text) {
  appendU16(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The fixed header (first byte and remaining length) in front of a variable part.
base::Result<Bytes> frame(std::uint8_t first, const Bytes& rest) {
  // Must come before appendRemainingLength, which has no limit of its own and would write a fifth
  // length byte.
  if (rest.size() > maxRemainingLength) return errc::packet_too_large;
  Bytes out;
  out.reserve(rest.size() + 5);
  out.push_back(first);
  appendRemainingLength(out, rest.size());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// Seven bits per byte, lowest group first, with the top bit set while more follow. 321 is 2 * 128
// + 65, so it becomes C1 02. The loop body runs once even for 0, which still needs its single 00
// byte.
void appendRemainingLength(Bytes& out, std::size_t length) {
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(digit);
  } while (length > 0);
}

RemainingLength decodeRemainingLength(std::span<const std::uint8_t> bytes) {
  std::size_t value = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // Running out of bytes is not an error: the rest of the length may arrive with the next read.
    if (i >= bytes.size()) return {RemainingLength::Status::incomplete, 0, 0};
    value += (bytes[i] & 0x7F) * multiplier;
    // C1 02 ends here at i = 1 with value 65 + 2 * 128 = 321 and size 2.
    if ((bytes[i] & 0x80) == 0) return {RemainingLength::Status::complete, value, i + 1};
    multiplier *= 128;
  }
  // A continuation bit on the fourth byte would need a fifth, which MQTT does not allow.
  return {RemainingLength::Status::malformed, 0, 0};
}

base::Result<Bytes> encodeConnect(const ConnectFields& fields) {
  const bool withUser = !fields.username.empty();
  // A password without a user name is left out, flag and field alike, though its length is still
  // checked below.
  const bool withPassword = withUser && !fields.password.empty();
  if (fields.clientID.size() > maxString || fields.username.size() > maxString ||
      fields.password.size() > maxString) {
    return errc::packet_too_large;
  }
  const auto& will = fields.will;
  if (will && (will->topic.size() > maxString || will->payload.size() > maxString))
    return errc::packet_too_large;
  // Checked before the shift into the flags: a QoS of 4 would land on 0x20, the will's retain bit.
  if (will && (will->qos < 0 || will->qos > 2))
    return std::make_error_code(std::errc::invalid_argument);
  Bytes rest;
  appendString(rest, fields.level == 3 ? "MQIsdp" : "MQTT");
  rest.push_back(static_cast<std::uint8_t>(fields.level));
  std::uint8_t flags = 0x02;  // clean session
  if (withUser) flags |= 0x80;
  if (withPassword) flags |= 0x40;
  if (will) {
    flags |= 0x04 | static_cast<std::uint8_t>(will->qos << 3);
    if (will->retain) flags |= 0x20;
  }
  rest.push_back(flags);
  appendU16(rest, fields.keepAliveSeconds);
  appendString(rest, fields.clientID);
  // The fields must follow in this order (client ID, will topic, will payload, user name,
  // password) and match the flags above, because the flags alone tell the broker which of them are
  // present.
  if (will) {
    appendString(rest, will->topic);
    appendU16(rest, will->payload.size());
    rest.insert(rest.end(), will->payload.begin(), will->payload.end());
  }
  if (withUser) appendString(rest, fields.username);
  if (withPassword) appendString(rest, fields.password);
  return frame(0x10, rest);
}

// Written straight into the one buffer it is sent from: a payload may be large, and is copied
// once.
base::Result<Bytes> encodePublish(std::string_view topic, std::string_view payload, bool retain,
                                  std::uint16_t packetId) {
  if (topic.size() > maxString) return errc::packet_too_large;
  // Identifier 0 stands for QoS 0 here, and then neither the two bytes nor the QoS bit is written.
  const std::size_t idSize = packetId == 0 ? 0 : 2;
  const std::size_t remaining = 2 + topic.size() + idSize + payload.size();
  if (remaining > maxRemainingLength) return errc::packet_too_large;
  Bytes out;
  out.reserve(1 + 4 + remaining);  // at most four length bytes
  // With an identifier and retain set this gives 0x30 | 0x02 | 0x01 = 0x33.
  out.push_back(static_cast<std::uint8_t>(0x30 | (packetId == 0 ? 0x00 : 0x02) | (retain ? 1 : 0)));
  appendRemainingLength(out, remaining);
  appendString(out, topic);
  if (packetId != 0) appendU16(out, packetId);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void markDuplicate(Bytes& publish) {
  // 0x06 masks the QoS bits, so 0x32 becomes 0x3A while 0x30 is left alone. Marking the same
  // packet again changes nothing.
  if (!publish.empty() && (publish[0] & 0x06) != 0) publish[0] |= 0x08;
}

base::Result<std::uint16_t> decodePuback(const Packet& packet) {
  if (packet.type() != PacketType::puback) return errc::protocol_error;
  if (auto checked = checkIncoming(packet); !checked) return checked.error();
  return static_cast<std::uint16_t>(packet.body[0] << 8 | packet.body[1]);
}

Bytes encodePingreq() {
  return {0xC0, 0x00};
}

base::Result<Bytes> encodeSubscribe(std::uint16_t packetId, std::span<const std::string> topics) {
  if (packetId == 0 || topics.empty()) return std::make_error_code(std::errc::invalid_argument);
  Bytes rest;
  appendU16(rest, packetId);
  for (const std::string& topic : topics) {
    if (topic.size() > maxString) return errc::packet_too_large;
    appendString(rest, topic);
    rest.push_back(0x00);  // QoS 0
  }
  // The low nibble of 0x82 is not optional: MQTT fixes the flags of SUBSCRIBE at 2.
  return frame(0x82, rest);
}

void PacketReader::feed(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Packet> PacketReader::needMore() {
  // The packets already returned go, so that a partial packet never keeps them alive.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  return std::nullopt;
}

// Call repeatedly after each feed until it gives nullopt, as one feed may complete several
// packets. An error leaves start_ where it is, so later calls meet the same bytes and fail again.
base::Result<std::optional<Packet>> PacketReader::next() {
  const std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
  if (pending.empty()) return needMore();
  const std::uint8_t header = pending[0];
  const auto type = header >> 4;
  if (type == 0 || type == 15) return errc::protocol_error;  // reserved
  // With only the header byte present the subspan is empty, which decodes as incomplete.
  const RemainingLength length = decodeRemainingLength(pending.subspan(1));
  if (length.status == RemainingLength::Status::malformed) return errc::protocol_error;
  if (length.status == RemainingLength::Status::incomplete) return needMore();
  if (length.value > maxRemaining_) return errc::packet_too_large;
  const std::size_t total = 1 + length.size + length.value;
  if (pending.size() < total) return needMore();
  Packet packet;
  packet.header = header;
  // The body is copied out, so the packet stays valid when the buffer is later compacted or grown.
  packet.body.assign(pending.begin() + 1 + length.size, pending.begin() + total);
  // Only the offset moves, which spares shifting the remaining bytes for each packet; needMore()
  // erases the consumed front in one go.
  start_ += total;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Packet>(std::move(packet));
}

namespace {

int publishQos(const Packet& packet) {
  return (packet.header >> 1) & 0x03;
}

// The bytes of a PUBLISH body before its payload: the topic with its length and, above QoS 0,
// the packet identifier. None when the body is too short for even the topic's length.
std::optional<std::size_t> publishHeadLength(const Packet& packet) {
  const Bytes& body = packet.body;
  if (body.size() < 2) return std::nullopt;
  const std::size_t topicLength = static_cast<std::size_t>(body[0] << 8 | body[1]);
  return 2 + topicLength + (publishQos(packet) > 0 ? 2 : 0);
}

bool publishKeepsRules(const Packet& packet) {
  const int qos = publishQos(packet);
  const bool duplicate = (packet.header & 0x08) != 0;
  if (qos == 3 || (qos == 0 && duplicate)) return false;
  const auto head = publishHeadLength(packet);
  // Equality is allowed: a PUBLISH with an empty payload ends right after its head.
  return head && *head <= packet.body.size();
}

}  // namespace

base::Result<> checkIncoming(const Packet& packet) {
  const int type = packet.header >> 4;
  const int flags = packet.header & 0x0F;
  const std::size_t length = packet.body.size();
  bool keepsRules = false;
  switch (packet.type()) {
    case PacketType::connack:
      keepsRules = flags == 0 && length == 2;
      break;
    case PacketType::publish:
      keepsRules = publishKeepsRules(packet);
      break;
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubcomp:
    case PacketType::unsuback:
      keepsRules = flags == 0 && length == 2;
      break;
    case PacketType::pubrel:
      // PUBREL is the one kind here whose fixed flags are 2 instead of 0.
      keepsRules = flags == 2 && length == 2;
      break;
    case PacketType::suback:
      keepsRules = flags == 0 && length >= 3;
      break;
    case PacketType::pingresp:
      keepsRules = flags == 0 && length == 0;
      break;
    default:  // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT, reserved
      return unexpectedPacket(type);
  }
  if (!keepsRules) return malformedPacket(type);
  return {};
}

base::Result<Suback> decodeSuback(const Packet& packet) {
  if (packet.type() != PacketType::suback) return errc::protocol_error;
  if (auto checked = checkIncoming(packet); !checked) return checked.error();
  Suback suback;
  suback.packetId = static_cast<std::uint16_t>(packet.body[0] << 8 | packet.body[1]);
  suback.returnCodes.assign(packet.body.begin() + 2, packet.body.end());
  return suback;
}

base::Result<InboundPublish> decodePublish(const Packet& packet) {
  if (packet.type() != PacketType::publish) return errc::protocol_error;
  if (auto checked = checkIncoming(packet); !checked) return checked.error();
  InboundPublish message;
  message.qos = publishQos(packet);
  message.retain = (packet.header & 0x01) != 0;
  const Bytes& body = packet.body;
  const std::size_t topicLength = static_cast<std::size_t>(body[0] << 8 | body[1]);
  // A packet identifier follows the topic above QoS 0.
  const auto payloadStart = static_cast<std::ptrdiff_t>(*publishHeadLength(packet));
  message.topic.assign(body.begin() + 2,
                       body.begin() + 2 + static_cast<std::ptrdiff_t>(topicLength));
  // checkIncoming has established that the head fits in the body, so payloadStart is at most
  // body.size() and an empty payload gives an empty range.
  message.payload.assign(body.begin() + payloadStart, body.end());
  return message;
}

base::Result<> checkConnack(const Packet& packet) {
  // A malformed CONNACK is folded into protocol_error here, unlike in the decoders above, which
  // pass on checkIncoming's own error.
  if (packet.type() != PacketType::connack || !checkIncoming(packet)) return errc::protocol_error;
  if (packet.body[1] != 0) return connackRefusal(packet.body[1]);
  return {};
}

}  // namespace mqtt
