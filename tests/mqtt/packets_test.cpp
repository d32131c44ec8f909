/*
 * Checks the MQTT packet codec against bytes written out by hand, in both directions. The encoding
 * tests compare whole CONNECT, PUBLISH and SUBSCRIBE packets with expected sequences joined from
 * literal bytes and strings. The reader tests feed a byte stream in pieces, draining it after each
 * piece, and check which packets come out, which error is reported and how much stays buffered.
 * The decoding tests start one step later, from packets already split into first byte and body.
 * The remaining length field is tested on its own, because both the encoders and the reader depend
 * on it.
 */
#include "mqtt/packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/errors.h"

namespace mqtt {
namespace {

// Adds no length prefix: the cases write the two length bytes themselves, so that a wrong prefix
// from the encoder shows up as a mismatch.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Lets an expected packet be written as a mix of byte lists and text. In braces, {0, 2} is the two
// bytes 0 and 2, not a count and a value.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One CONNECT packet: the fields given to the encoder and the complete packet they must give,
// fixed header included. The name also becomes the suffix of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct ConnectCase {
  const char* name;
  ConnectFields fields;
  Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConnectCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

// Two bytes long, which is where the {0, 2} before the message in the will cases comes from.
constexpr const char* kWillPayload = "{}";

class ConnectEncoding : public ::testing::TestWithParam<ConnectCase> {};

// The remaining length counts everything after itself. For UserAndPassword that is 10 bytes from
// the protocol name to the keep-alive, then 3 for "c", 3 for "u" and 4 for "pw", each with its two
// length bytes: 20. The flags add up in the same way: 0x80 for the user, 0x40 for the password and
// 0x02 for a clean session give 0xC2. With a will, 0x04 marks it, 0x08 is QoS 1 and 0x20 is
// retain, so 0xAE is 0x80 + 0x20 + 0x08 + 0x04 + 0x02.
TEST_P(ConnectEncoding, MatchesTheWireLayoutByteForByte) {
  const auto encoded = encodeConnect(GetParam().fields);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, GetParam().expected);
}

// Protocol name and level, flags, keep-alive 30 (0x001E), then the payload strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectEncoding,
    ::testing::Values(
        ConnectCase{"IdOnly",
                    {.level = 4, .clientID = "deckwarden"},
                    concat({{0x10, 22, 0, 4},
                            bytesOf("MQTT"),
                            {4, 0x02, 0, 30, 0, 10},
                            bytesOf("deckwarden")})},
        ConnectCase{"EmptyIdIsAZeroLengthString",
                    {.level = 4, .clientID = ""},
                    concat({{0x10, 12, 0, 4}, bytesOf("MQTT"), {4, 0x02, 0, 30, 0, 0}})},
        ConnectCase{"UserAndPassword",
                    {.level = 4, .clientID = "c", .username = "u", .password = "pw"},
                    concat({{0x10, 20, 0, 4},
                            bytesOf("MQTT"),
                            {4, 0xC2, 0, 30, 0, 1},
                            bytesOf("c"),
                            {0, 1},
                            bytesOf("u"),
                            {0, 2},
                            bytesOf("pw")})},
        ConnectCase{"UserWithoutPassword",
                    {.level = 4, .clientID = "c", .username = "u"},
                    concat({{0x10, 16, 0, 4},
                            bytesOf("MQTT"),
                            {4, 0x82, 0, 30, 0, 1},
                            bytesOf("c"),
                            {0, 1},
                            bytesOf("u")})},
        ConnectCase{
            "PasswordWithoutUserIsNotSent",
            {.level = 4, .clientID = "c", .password = "pw"},
            concat({{0x10, 13, 0, 4}, bytesOf("MQTT"), {4, 0x02, 0, 30, 0, 1}, bytesOf("c")})},
        ConnectCase{"Level3NamesMQIsdp",
                    {.level = 3, .clientID = "c", .username = "u", .password = "p"},
                    concat({{0x10, 21, 0, 6},
                            bytesOf("MQIsdp"),
                            {3, 0xC2, 0, 30, 0, 1},
                            bytesOf("c"),
                            {0, 1},
                            bytesOf("u"),
                            {0, 1},
                            bytesOf("p")})},
        // Will flag, QoS 1 in bits 3-4 and retain: the will's topic and message stand
        // between the client identifier and the credentials.
        ConnectCase{"WillRetainedQos1BeforeTheCredentials",
                    {.level = 4,
                     .clientID = "c",
                     .username = "u",
                     .will = Will{.topic = "s", .payload = kWillPayload, .qos = 1, .retain = true}},
                    concat({{0x10, 23, 0, 4},
                            bytesOf("MQTT"),
                            {4, 0xAE, 0, 30, 0, 1},
                            bytesOf("c"),
                            {0, 1},
                            bytesOf("s"),
                            {0, 2},
                            bytesOf("{}"),
                            {0, 1},
                            bytesOf("u")})},
        ConnectCase{
            "WillAtQos0NotRetained",
            {.level = 3, .clientID = "c", .will = Will{.topic = "s", .payload = kWillPayload}},
            concat({{0x10, 22, 0, 6},
                    bytesOf("MQIsdp"),
                    {3, 0x06, 0, 30, 0, 1},
                    bytesOf("c"),
                    {0, 1},
                    bytesOf("s"),
                    {0, 2},
                    bytesOf("{}")})}),
    [](const auto& info) { return std::string(info.param.name); });

// A string's length travels in two bytes, so 65535 is the largest that fits; 65536 would wrap to 0
// and the rest of the packet would be misread.
TEST(ConnectEncoding, RefusesFieldsLongerThanAStringCanCarry) {
  const std::string longId(65536, 'x');
  EXPECT_EQ(encodeConnect({.clientID = longId}).error(), errc::packet_too_large);
  EXPECT_TRUE(encodeConnect({.clientID = std::string(65535, 'x')}));
  const std::string longPayload(65536, 'x');
  EXPECT_EQ(encodeConnect({.will = Will{.topic = "s", .payload = longPayload}}).error(),
            errc::packet_too_large);
  // QoS has two bits in the flags, so 3 could be written, but MQTT reserves it. This is a bad
  // argument, not a size problem, hence the generic error code.
  EXPECT_EQ(encodeConnect({.will = Will{.topic = "s", .qos = 3}}).error(),
            std::errc::invalid_argument);
}

// The remaining length 19 is 2 length bytes, 10 of topic and 7 of payload. At QoS 0 the payload
// follows the topic directly.
TEST(PublishEncoding, ShortTopicQos0WithoutPacketId) {
  const std::string payload = "{\"a\":1}";
  const auto encoded = encodePublish("/kel/alert", payload, false);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, concat({{0x30, 19, 0, 10}, bytesOf("/kel/alert"), bytesOf(payload)}));
  // Retain is the lowest bit of the first byte, which turns 0x30 into 0x31.
  EXPECT_EQ(encodePublish("t", {}, true)->front(), 0x31);
}

TEST(PublishEncoding, LongTopicTakesTwoLengthBytes) {
  const std::string topic(200, 't');  // 2 + 200 + 3 = 205 = 0x4D + 1 * 128
  const std::string payload = "abc";
  const auto encoded = encodePublish(topic, payload, false);
  ASSERT_TRUE(encoded);
  // 0xCD is 0x4D with the top bit set to say that another length byte follows. The topic's own
  // length is a plain big-endian pair, so 200 stays a single byte there.
  EXPECT_EQ(*encoded, concat({{0x30, 0xCD, 0x01, 0, 200}, bytesOf(topic), bytesOf(payload)}));
}

TEST(PublishEncoding, TopicIsNotValidated) {
  // Wildcards and an empty topic go out as given; the broker judges them.
  for (const std::string topic : {"", "a/+/#", "/"}) {
    const auto encoded = encodePublish(topic, {}, false);
    ASSERT_TRUE(encoded);
    // Writing each length as one byte works because these topics are short: "a/+/#" gives 0x30, 7,
    // 0, 5 and then its five characters.
    EXPECT_EQ(*encoded, concat({{0x30, static_cast<std::uint8_t>(2 + topic.size()), 0,
                                 static_cast<std::uint8_t>(topic.size())},
                                bytesOf(topic)}));
  }
  EXPECT_EQ(encodePublish(std::string(65536, 't'), {}, false).error(), errc::packet_too_large);
}

// Each byte carries seven bits, lowest group first, and its top bit announces another byte. The
// values are the largest that fits in one, two, three and four bytes, and the first that needs one
// more: 16384 is 1 * 128 * 128, hence 0x80, 0x80, 0x01.
TEST(RemainingLength, EncodesAtEachBoundary) {
  const std::vector<std::pair<std::size_t, Bytes>> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {maxRemainingLength, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    appendRemainingLength(out, value);
    EXPECT_EQ(out, bytes) << value;
    const RemainingLength decoded = decodeRemainingLength(bytes);
    EXPECT_EQ(decoded.status, RemainingLength::Status::complete) << value;
    EXPECT_EQ(decoded.value, value);
    // The size is the number of bytes the field itself took, which tells where the body begins.
    EXPECT_EQ(decoded.size, bytes.size());
  }
}

// Incomplete means that more input may still finish the field, malformed that no input can. Three
// bytes with the top bit set are still open; a fourth one settles it, since four is the limit.
TEST(RemainingLength, DecodeEdgeCases) {
  using S = RemainingLength::Status;
  const std::vector<std::pair<Bytes, S>> cases = {
      {{}, S::incomplete},
      {{0x80}, S::incomplete},
      {{0xFF, 0xFF, 0xFF}, S::incomplete},
      {{0xFF, 0xFF, 0xFF, 0x80}, S::malformed},  // would need a fifth byte
      {{0x80, 0x80, 0x80, 0x80, 0x01}, S::malformed},
      {{0x05, 0xFF}, S::complete},  // later bytes belong to the body
  };
  for (const auto& [bytes, status] : cases) {
    EXPECT_EQ(decodeRemainingLength(bytes).status, status) << ::testing::PrintToString(bytes);
  }
}

// The third packet has a body of 133 bytes, so its length field takes two bytes and is itself cut
// by the byte-wise feeding.
TEST(PacketReader, CutsPacketsArrivingInPiecesAndTogether) {
  PacketReader reader;
  const Bytes stream = concat(
      {{0x20, 0x02, 0x00, 0x00}, {0xD0, 0x00}, *encodePublish(std::string(130, 'x'), "p", false)});
  // Byte by byte: nothing is returned before a packet is whole.
  std::vector<Packet> packets;
  for (std::uint8_t byte : stream) {
    reader.feed(std::span(&byte, 1));
    // next() has three outcomes: an error, success without a packet when more bytes are needed,
    // and a packet. One feed can complete several packets, so the loop runs until the second
    // outcome.
    for (;;) {
      auto result = reader.next();
      ASSERT_TRUE(result);
      if (!*result) break;
      packets.push_back(std::move(**result));
    }
  }
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].type(), PacketType::connack);
  EXPECT_EQ(packets[0].body, (Bytes{0, 0}));
  EXPECT_EQ(packets[1].type(), PacketType::pingresp);
  EXPECT_TRUE(packets[1].body.empty());
  EXPECT_EQ(packets[2].type(), PacketType::publish);
  EXPECT_EQ(packets[2].body.size(), 2u + 130u + 1u);

  // All at once: the same packets in the same order.
  PacketReader whole;
  whole.feed(stream);
  for (const auto& expected : packets) {
    auto result = whole.next();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->header, expected.header);
    EXPECT_EQ((*result)->body, expected.body);
  }
  // An empty reader is no error: the call succeeds and holds no packet.
  const auto drained = whole.next();
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
}

TEST(PacketReader, FramingErrorsAreReported) {
  // In order: a length field that does not end within four bytes, then packet types 0 and 15,
  // which MQTT 3.1.1 reserves. Feeding reports nothing; the error comes from next().
  for (const Bytes& bad :
       {Bytes{0xD0, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0x00, 0x00}, Bytes{0xF0, 0x00}}) {
    PacketReader reader;
    reader.feed(bad);
    const auto result = reader.next();
    ASSERT_FALSE(result) << ::testing::PrintToString(bad);
    EXPECT_EQ(result.error(), errc::protocol_error);
  }
}

// The first byte and the remaining length of a packet announcing `length` body bytes.
Bytes fixedHeader(std::uint8_t first, std::size_t length) {
  // The braces matter: they make one element with this value, where parentheses would make that
  // many zero bytes.
  Bytes out{first};
  appendRemainingLength(out, length);
  return out;
}

// The bound is inclusive: with a bound of 10, an announced 10 is accepted and 11 refused. Refusing
// on the announcement means that an oversized body need not be buffered first.
TEST(PacketReader, AnnouncedLengthAboveTheBoundIsRefusedAsSoonAsItsLengthBytesAreIn) {
  struct Case {
    std::size_t bound, announced;
    bool refused;
  };
  for (const Case& c :
       {Case{maxIncomingRemainingLength, maxIncomingRemainingLength, false},
        Case{maxIncomingRemainingLength, maxIncomingRemainingLength + 1, true},
        Case{maxIncomingRemainingLength, 200u << 20, true},
        Case{maxIncomingRemainingLength, maxRemainingLength, true}, Case{10, 10, false},
        Case{10, 11, true}, Case{0, 0, false}, Case{0, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.bound << " " << c.announced);
    PacketReader reader(c.bound);
    // No body byte yet: the verdict rests on the announcement alone.
    reader.feed(fixedHeader(0x30, c.announced));
    const auto result = reader.next();
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), errc::packet_too_large);
      continue;
    }
    ASSERT_TRUE(result);
    // With no body to wait for, the header alone is already the whole packet, so it comes out of
    // this first call.
    if (c.announced == 0) {
      EXPECT_TRUE(*result);
      continue;
    }
    ASSERT_FALSE(*result);
    // A packet of exactly the bound arrives whole.
    reader.feed(Bytes(c.announced, 'x'));
    const auto whole = reader.next();
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->body.size(), c.announced);
  }
  // The default bound is the 64 KiB one.
  PacketReader defaults;
  defaults.feed(fixedHeader(0xD0, 64 * 1024 + 1));
  EXPECT_EQ(defaults.next().error(), errc::packet_too_large);
}

// Publishes of 9 to 57 bytes alternate with two-byte packets, so pieces of 37 bytes cut them at
// shifting places. The first piece ends exactly after five packets and leaves nothing buffered.
// After the second, 74 bytes are in, nine packets are out and the tenth began at 73, so one byte
// is held.
TEST(PacketReader, HoldsNoMoreThanThePacketInProgressOnceDrained) {
  // Many short packets, fed in pieces that nearly always end inside one, as a flood arrives.
  Bytes stream;
  std::vector<std::size_t> starts;  // where each packet begins in the stream
  for (int i = 0; i < 2000; ++i) {
    starts.push_back(stream.size());
    const Bytes packet =
        i % 2 ? Bytes{0xD0, 0x00} : *encodePublish("flood", std::string(i % 50, 'p'), false);
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  PacketReader reader;
  std::size_t fed = 0, packets = 0;
  while (fed < stream.size()) {
    const std::size_t piece = std::min<std::size_t>(37, stream.size() - fed);
    reader.feed(std::span(stream).subspan(fed, piece));
    fed += piece;
    for (;;) {
      auto result = reader.next();
      ASSERT_TRUE(result);
      if (!*result) break;
      ++packets;
    }
    // What is held is the tail of the stream from the start of the packet not yet whole.
    const std::size_t inProgress = packets < starts.size() ? starts[packets] : stream.size();
    ASSERT_EQ(reader.buffered(), fed - inProgress) << "after " << fed << " bytes";
  }
  EXPECT_EQ(packets, starts.size());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(Connack, ReturnCodeAndShape) {
  // The body is a flags byte and then the return code; an empty error code in the table means
  // accepted. The last three cases have a body that is too short, another packet type, and a low
  // header bit that must be 0.
  const std::vector<std::pair<Packet, std::error_code>> cases = {
      {{0x20, {0, 0}}, {}},
      {{0x20, {1, 0}}, {}},  // session present does not matter
      {{0x20, {0, 1}}, mqtt::connackRefusal(1)},
      {{0x20, {0, 5}}, mqtt::connackRefusal(5)},
      {{0x20, {0}}, errc::protocol_error},
      {{0xD0, {}}, errc::protocol_error},
      {{0x21, {0, 0}}, errc::protocol_error},
  };
  for (const auto& [packet, expected] : cases) {
    EXPECT_EQ(checkConnack(packet).error(), expected) << ::testing::PrintToString(packet.body);
  }
}

// The remaining length adds 2 bytes of packet identifier to each topic's two length bytes, text
// and QoS byte: 12 + 3 = 15 and 9 + 3 = 12. MQTT fixes the low half of the first byte at 2 for
// SUBSCRIBE.
TEST(SubscribeEncoding, EachTopicAtQos0UnderOnePacketId) {
  const std::vector<std::string> topics = {"a/test-alert", "ha/status"};
  EXPECT_EQ(*encodeSubscribe(1, topics), concat({{0x82, 2 + 15 + 12, 0x00, 0x01, 0x00, 12},
                                                 bytesOf("a/test-alert"),
                                                 {0x00},
                                                 {0x00, 9},
                                                 bytesOf("ha/status"),
                                                 {0x00}}));
  // 0 is no packet identifier
  EXPECT_EQ(encodeSubscribe(0, topics).error(), std::errc::invalid_argument);
  // MQTT requires at least one topic in a SUBSCRIBE, so an empty list is refused rather than
  // encoded.
  EXPECT_EQ(encodeSubscribe(1, {}).error(), std::errc::invalid_argument);
  EXPECT_EQ(encodeSubscribe(1, std::vector<std::string>{std::string(65536, 't')}).error(),
            errc::packet_too_large);
}

// The identifier is big-endian. 0x80 is the broker's refusal of one topic, yet decoding succeeds
// and passes the code on, in the order of the topics, for the caller to judge.
TEST(SubackDecoding, PacketIdAndOneCodePerTopic) {
  const auto suback = decodeSuback({0x90, {0x12, 0x34, 0x00, 0x80}});
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->packetId, 0x1234);
  EXPECT_EQ(suback->returnCodes, (std::vector<std::uint8_t>{0x00, 0x80}));
  EXPECT_FALSE(decodeSuback({0x90, {0x00, 0x01}}));        // no return code
  EXPECT_FALSE(decodeSuback({0x92, {0x00, 0x01, 0x00}}));  // flags must be 0
}

TEST(PublishDecoding, TopicPayloadQosAndRetain) {
  const struct {
    const char* name;
    Packet packet;
    // Empty when the packet must be refused.
    std::optional<InboundPublish> expected;
  } cases[] = {
      {"QoS 0",
       {0x30, concat({{0, 3}, bytesOf("a/b"), bytesOf("PRESS")})},
       InboundPublish{"a/b", "PRESS", 0, false}},
      {"retained, empty payload",
       {0x31, concat({{0, 1}, bytesOf("t")})},
       InboundPublish{"t", {}, 0, true}},
      {"QoS 1: a packet identifier before the payload",
       {0x32, concat({{0, 1}, bytesOf("t"), {0, 7}, bytesOf("on")})},
       InboundPublish{"t", "on", 1, false}},
      {"topic longer than the packet", {0x30, concat({{0, 9}, bytesOf("abc")})}, std::nullopt},
      {"no topic length", {0x30, {0}}, std::nullopt},
      {"QoS 3", {0x36, concat({{0, 1}, bytesOf("t"), {0, 1}})}, std::nullopt},
      {"duplicate at QoS 0", {0x38, concat({{0, 1}, bytesOf("t")})}, std::nullopt},
      {"not a PUBLISH", {0xD0, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodePublish(c.packet);
    // Fatal on a mismatch, because the comparisons below read both values. Cases refused as
    // expected leave the loop body at the next line.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->topic, c.expected->topic);
    EXPECT_EQ(decoded->payload, c.expected->payload);
    EXPECT_EQ(decoded->qos, c.expected->qos);
    EXPECT_EQ(decoded->retain, c.expected->retain);
  }
}

// The texts are compared word for word, so rewording a message means changing it here too.
TEST(Errors, MessagesUsersSee) {
  EXPECT_EQ(make_error_code(errc::no_servers).message(), "no servers defined to connect to");
  EXPECT_EQ(make_error_code(errc::unknown_protocol).message(), "unknown protocol");
  EXPECT_EQ(make_error_code(errc::publish_timeout).message(), "publish was broken by timeout");
  EXPECT_EQ(make_error_code(errc::not_connected).message(), "not connected to the broker");
}

}  // namespace
}  // namespace mqtt
