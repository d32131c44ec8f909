/*
 * Checks the OSC encoder and decoder against datagrams assembled by hand and against each other.
 * Small helpers build the wire form piece by piece, so that a test can misstate a size or leave
 * out padding, which the encoder would not do. decodePacket answers with one of three things: a
 * packet, a DecodeError with a reason, or NotAPacket for data that does not look like OSC at all.
 * The tests tell these apart before they look inside. Byte-for-byte tests pin the encoder down on
 * its own, since a round trip alone would miss a mistake that encoder and decoder share.
 */
#include "osc/codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace osc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// For text with zeros inside, callers pass a string_view with an explicit length: made from a
// plain literal, the view would end at the first zero.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Joins the parts as they are, with no padding added, so each caller spells out its own zeros.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Big-endian, as OSC wants it. Negative numbers are given by their two's complement:
// be32(0xfffffffe) is the int32 -2.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A bundle element: its size, then its bytes.
Bytes element(const Bytes& contents) {
  // The size counts the contents alone, without its own four bytes.
  return cat({be32(static_cast<std::uint32_t>(contents.size())), contents});
}

// Always 16 bytes: eight for the string with its zero and eight for the time tag, high half first.
// The default tag 1 is OSC's "immediately".
Bytes bundleHead(std::uint64_t tag = 1) {
  return cat({bytes(std::string_view("#bundle\0", 8)), be32(tag >> 32), be32(tag & 0xffffffff)});
}

// The address is 32 characters long, already a multiple of four, and still gets four zeros because
// a string needs at least one. The lone comma with three zeros then makes 40 bytes.
TEST(Encode, StatusRequestIsByteForByte) {
  const Bytes expected = {0x2F, 0x25, 0x32, 0x32, 0x32, 0x34, 0x2F, 0x63, 0x61, 0x72,
                          0x64, 0x73, 0x2F, 0x77, 0x6C, 0x69, 0x76, 0x65, 0x2F, 0x31,
                          0x2F, 0x24, 0x73, 0x74, 0x61, 0x74, 0x2F, 0x73, 0x74, 0x61,
                          0x74, 0x65, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00};
  EXPECT_EQ(encodeMessage(Message{"/%2224/cards/wlive/1/$stat/state", {}}), expected);
}

TEST(Encode, PadsAddressAndArgumentsToFourBytes) {
  // One to four zero bytes after each string; blobs padded after their bytes.
  const Message message{"/abc", {std::string("xyz1"), Blob{{7, 8, 9}}, std::int32_t{-2}}};
  // The blob's size field says 3, its length before padding, while four bytes follow it.
  const Bytes expected = cat(
      {bytes(std::string_view("/abc\0\0\0\0", 8)), bytes(std::string_view(",sbi\0\0\0\0", 8)),
       bytes(std::string_view("xyz1\0\0\0\0", 8)), be32(3), Bytes{7, 8, 9, 0}, be32(0xfffffffe)});
  EXPECT_EQ(encodeMessage(message), expected);
}

TEST(Codec, EveryTypeTagRoundTrips) {
  // The values are picked to show damage: the int64 does not fit in 32 bits, 2.5e-300 would become
  // 0 as a float, and the time tag's eight bytes all differ, so a swapped order would be noticed.
  const Message message{
      "/all",
      {std::int32_t{-123456}, 0.1f, std::string("text"), Blob{{1, 2, 3, 4, 5}},
       std::int64_t{-1234567890123}, 2.5e-300, TimeTag{0x0123456789abcdefu}, true, false, Nil{}}};
  const Bytes datagram = encodeMessage(message);
  const DecodeResult decoded = decodePacket(datagram);
  ASSERT_TRUE(std::holds_alternative<Packet>(decoded));
  EXPECT_EQ(std::get<Message>(std::get<Packet>(decoded)), message);
}

// Comparing whole messages would not do here: NaN is unequal even to itself, and -0.0f equals
// 0.0f, so each value is tested for its own property.
TEST(Codec, FloatsKeepTheirBitsIncludingNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Bytes datagram =
      encodeMessage(Message{"/f", {nan, -0.0f, std::numeric_limits<double>::infinity()}});
  const DecodeResult decoded = decodePacket(datagram);
  // The reference points into `decoded`, which therefore has to be a named variable that outlives
  // it.
  const auto& message = std::get<Message>(std::get<Packet>(decoded));
  EXPECT_TRUE(std::isnan(std::get<float>(message.arguments[0])));
  EXPECT_TRUE(std::signbit(std::get<float>(message.arguments[1])));
  EXPECT_TRUE(std::isinf(std::get<double>(message.arguments[2])));
}

// Four zeros stand where the tags belong, without even a comma. That is accepted, whereas a string
// that is not empty and lacks the comma is refused in the table below.
TEST(Decode, EmptyTypeTagStringMeansNoArguments) {
  const DecodeResult decoded = decodePacket(bytes(std::string_view("/a\0\0\0\0\0\0", 8)));
  ASSERT_TRUE(std::holds_alternative<Packet>(decoded));
  EXPECT_EQ(std::get<Message>(std::get<Packet>(decoded)), (Message{"/a", {}}));
}

// Data that begins with neither '/' nor '#' is set apart from malformed OSC. The leading space in
// " /a" is not skipped. An empty datagram does not belong here: it is a DecodeError.
TEST(Decode, OtherFirstBytesAreNoPacket) {
  for (const Bytes& datagram : {bytes("hello"), Bytes{0}, Bytes{','}, bytes(" /a")}) {
    EXPECT_TRUE(std::holds_alternative<NotAPacket>(decodePacket(datagram)));
  }
}

// One refused datagram. `what` labels a failure, and `reason` must match the decoder's text
// exactly, so rewording a message there means changing it here.
struct BadDatagram {
  const char* what;
  Bytes datagram;
  std::string reason;
};

class DecodeErrors : public testing::TestWithParam<BadDatagram> {};

TEST_P(DecodeErrors, AreRefusedWithReason) {
  const DecodeResult decoded = decodePacket(GetParam().datagram);
  ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded)) << GetParam().what;
  EXPECT_EQ(std::get<DecodeError>(decoded).reason, GetParam().reason) << GetParam().what;
}

const Bytes addr = bytes(std::string_view("/a\0\0", 4));
// Twelve bytes: four each for address, tags and argument. The "element too large" case announces
// 13 and supplies these 12.
const Bytes okMessage = encodeMessage(Message{"/m", {std::int32_t{1}}});

// The cases follow the wire order: address, tags, arguments, then bundles. Sizes are tried at
// zero, with the top bit set and beyond the data, because a careless signed conversion or addition
// could let such values through. Blob padding must be complete, unlike string padding: three bytes
// with no fourth are refused. In the last case a good message comes first, yet the fault in the
// second element refuses the whole datagram with the inner reason.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrors,
    testing::Values(
        BadDatagram{"empty", {}, "empty datagram"},
        BadDatagram{"address without zero", bytes("/abc"), "string without terminating zero"},
        BadDatagram{"address padding short, nothing after", bytes(std::string_view("/abc\0", 5)),
                    "message has no type-tag string"},
        BadDatagram{"ends after address", addr, "message has no type-tag string"},
        BadDatagram{"tags without zero", cat({addr, bytes(",iii")}),
                    "string without terminating zero"},
        BadDatagram{"tags without comma",
                    cat({addr, bytes(std::string_view("i\0\0\0", 4)), be32(1)}),
                    "type-tag string does not begin with ','"},
        BadDatagram{"char tag", cat({addr, bytes(std::string_view(",c\0\0", 4)), be32(65)}),
                    "type tag 'c' is not supported"},
        BadDatagram{"control tag", cat({addr, bytes(std::string_view(",\x01\0\0", 4))}),
                    "type tag 0x01 is not supported"},
        BadDatagram{"int short", cat({addr, bytes(std::string_view(",i\0\0", 4)), Bytes{0, 0}}),
                    "argument cut short"},
        BadDatagram{"float missing", cat({addr, bytes(std::string_view(",f\0\0", 4))}),
                    "argument cut short"},
        BadDatagram{"int64 short", cat({addr, bytes(std::string_view(",h\0\0", 4)), be32(1)}),
                    "argument cut short"},
        BadDatagram{"double short", cat({addr, bytes(std::string_view(",d\0\0", 4)), be32(1)}),
                    "argument cut short"},
        BadDatagram{"time tag short", cat({addr, bytes(std::string_view(",t\0\0", 4))}),
                    "argument cut short"},
        BadDatagram{"string argument without zero",
                    cat({addr, bytes(std::string_view(",s\0\0", 4)), bytes("abcd")}),
                    "string without terminating zero"},
        BadDatagram{"blob size short", cat({addr, bytes(std::string_view(",b\0\0", 4)), Bytes{0}}),
                    "argument cut short"},
        BadDatagram{"blob size zero", cat({addr, bytes(std::string_view(",b\0\0", 4)), be32(0)}),
                    "blob length out of range"},
        BadDatagram{"blob size negative",
                    cat({addr, bytes(std::string_view(",b\0\0", 4)), be32(0xffffffff), be32(0)}),
                    "blob length out of range"},
        BadDatagram{"blob larger than data",
                    cat({addr, bytes(std::string_view(",b\0\0", 4)), be32(0x7fffffff), be32(0)}),
                    "blob length out of range"},
        BadDatagram{"blob padding short",
                    cat({addr, bytes(std::string_view(",b\0\0", 4)), be32(3), Bytes{1, 2, 3}}),
                    "blob padding cut short"},
        BadDatagram{"not #bundle", cat({bytes(std::string_view("#bundlX\0", 8)), be32(0), be32(1)}),
                    "bundle does not begin with \"#bundle\""},
        BadDatagram{"bundle string without zero", bytes("#bundle"),
                    "string without terminating zero"},
        BadDatagram{"time tag short", cat({bytes(std::string_view("#bundle\0", 8)), be32(0)}),
                    "bundle time tag cut short"},
        BadDatagram{"element size short", cat({bundleHead(), Bytes{0, 0}}),
                    "bundle element size cut short"},
        BadDatagram{"element too large", cat({bundleHead(), be32(okMessage.size() + 1), okMessage}),
                    "bundle element size exceeds the data"},
        BadDatagram{"element size negative", cat({bundleHead(), be32(0x80000000), okMessage}),
                    "bundle element size exceeds the data"},
        BadDatagram{"element neither", cat({bundleHead(), element(bytes("abcd"))}),
                    "bundle element is neither a message nor a bundle"},
        BadDatagram{"element empty", cat({bundleHead(), element({})}), "empty bundle element"},
        BadDatagram{"bad message inside", cat({bundleHead(), element(okMessage), element(addr)}),
                    "message has no type-tag string"}));

// The zero ends a string; padding that the end of the data cuts short is forgiven there.
TEST(Decode, StringPaddingCutShortByTheEndOfTheData) {
  struct Case {
    const char* what;
    Bytes datagram;
    Message message;
  };
  // In the first case the tag string ends at the sixth byte, two short of a multiple of four. In
  // the last, "STOP" and its zero take five bytes where eight would be usual.
  const Case cases[] = {
      {"type tags", bytes(std::string_view("/ab\0,\0", 6)), Message{"/ab", {}}},
      {"text argument", cat({addr, bytes(std::string_view(",s\0\0REC\0", 8)), Bytes{0}}),
       Message{"/a", {std::string("REC")}}},
      {"text argument, zero alone",
       cat({addr, bytes(std::string_view(",is\0", 4)), be32(7),
            bytes(std::string_view("STOP\0", 5))}),
       Message{"/a", {std::int32_t{7}, std::string("STOP")}}},
  };
  for (const Case& c : cases) {
    const DecodeResult decoded = decodePacket(c.datagram);
    ASSERT_TRUE(std::holds_alternative<Packet>(decoded)) << c.what;
    EXPECT_EQ(std::get<Message>(std::get<Packet>(decoded)), c.message) << c.what;
  }
  // Inside a bundle, the element's own end is the end of its data.
  const Bytes short_ = bytes(std::string_view("/m\0\0,s\0\0ok\0", 11));
  // The element announces 11 bytes, which is not a multiple of four. The decoder has to stop there
  // instead of rounding up to 12.
  const DecodeResult decoded = decodePacket(cat({bundleHead(), element(short_)}));
  ASSERT_TRUE(std::holds_alternative<Packet>(decoded));
  EXPECT_EQ(std::get<Bundle>(std::get<Packet>(decoded)).messages,
            std::vector<Message>{(Message{"/m", {std::string("ok")}})});
}

TEST(Decode, EveryCutOfAValidDatagramIsRefusedNotOverread) {
  // Each prefix ends inside some string, argument or element; none may be read past its end.
  Bundle inner{TimeTag{1}, {Message{"/inner", {std::string("s"), Blob{{1, 2, 3, 4, 5}}}}}, {}};
  // Holds each argument type once. The message's last argument with bytes of its own is the
  // eight-byte time tag, so every cut of the message loses something needed. Had it ended in a
  // string, a cut within the padding would be accepted.
  Bundle outer{TimeTag{1},
               {Message{"/all",
                        {std::int32_t{1}, 1.5f, std::string("abc"), Blob{{9}}, std::int64_t{2}, 2.5,
                         TimeTag{3}, true, false, Nil{}}}},
               {inner}};
  const Bytes whole = encodeBundle(outer);
  // Makes sure that the uncut datagram is valid, as otherwise the refusals below would prove
  // nothing.
  ASSERT_EQ(std::get<Bundle>(std::get<Packet>(decodePacket(whole))), outer);
  const Bytes message = encodeMessage(outer.messages[0]);
  for (const Bytes* datagram : {&whole, &message}) {
    // Starts at 1, so each cut keeps its first byte, '#' or '/', and can never count as
    // NotAPacket.
    for (std::size_t size = 1; size < datagram->size(); ++size) {
      // A heap copy of exactly `size` bytes, so that an over-read shows under a sanitizer.
      auto cut = std::make_unique<std::uint8_t[]>(size);
      std::memcpy(cut.get(), datagram->data(), size);
      const DecodeResult decoded = decodePacket({cut.get(), size});
      // A bundle cut right after an element boundary is still a whole, shorter bundle.
      if (std::holds_alternative<Packet>(decoded)) {
        // Cut to 16 bytes, for example, `whole` is a bundle head without elements. The plain
        // message has no such boundary, so a packet from one of its cuts is a failure.
        EXPECT_EQ(datagram, &whole) << size;
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<DecodeError>(decoded)) << size;
    }
  }
}

TEST(Decode, NestedBundlesKeepMessagesAndBundlesApartInOrder) {
  // Datagram order: bundle B1, message m1, bundle B2, message m2.
  const Bytes b1 = cat({bundleHead(5), element(encodeMessage(Message{"/b1", {}}))});
  const Bytes b2 = cat({bundleHead(6),
                        element(cat({bundleHead(7), element(encodeMessage(Message{"/b2b", {}}))})),
                        element(encodeMessage(Message{"/b2", {}}))});
  const Bytes datagram =
      cat({bundleHead(4), element(b1), element(encodeMessage(Message{"/m1", {}})), element(b2),
           element(encodeMessage(Message{"/m2", {}}))});
  // The tags 4 to 7 differ, so a bundle that ends up at the wrong level or in the wrong place
  // breaks the comparison.
  const Bundle expected{
      TimeTag{4},
      {Message{"/m1", {}}, Message{"/m2", {}}},
      {Bundle{TimeTag{5}, {Message{"/b1", {}}}, {}},
       Bundle{TimeTag{6}, {Message{"/b2", {}}}, {Bundle{TimeTag{7}, {Message{"/b2b", {}}}, {}}}}}};
  EXPECT_EQ(std::get<Bundle>(std::get<Packet>(decodePacket(datagram))), expected);
  // The encoded bytes need not equal `datagram`: a Bundle keeps messages and bundles in separate
  // lists and does not record how they were interleaved. Only the decoded values are compared.
  EXPECT_EQ(std::get<Bundle>(std::get<Packet>(decodePacket(encodeBundle(expected)))), expected);
}

TEST(Decode, EmptyBundleHasNoElements) {
  EXPECT_EQ(std::get<Bundle>(std::get<Packet>(decodePacket(bundleHead(9)))),
            (Bundle{TimeTag{9}, {}, {}}));
}

TEST(Decode, DeepNestingIsRefusedNotFollowed) {
  // Built outside in: each level is a bundle head and the size of the level inside it.
  const auto nested = [](int depth) {
    Bytes datagram;
    for (int level = depth - 1; level >= 0; --level) {
      const Bytes head = bundleHead();
      datagram.insert(datagram.end(), head.begin(), head.end());
      if (level > 0) {
        // Inside this bundle lie `level` heads of 16 bytes with a four-byte size between
        // neighbours: 16 * level + 4 * (level - 1) = 20 * level - 4. For depth 3 the sizes are 36
        // and 16. The innermost bundle is empty and so has no size after it.
        const Bytes size = be32(static_cast<std::uint32_t>(level * 20 - 4));
        datagram.insert(datagram.end(), size.begin(), size.end());
      }
    }
    return datagram;
  };
  // The outermost bundle counts as a level: 64 in all are accepted, and one more is refused.
  EXPECT_TRUE(std::holds_alternative<Packet>(decodePacket(nested(64))));
  const DecodeResult tooDeep = decodePacket(nested(65));
  ASSERT_TRUE(std::holds_alternative<DecodeError>(tooDeep));
  EXPECT_EQ(std::get<DecodeError>(tooDeep).reason, "bundles nested too deeply");
  // Far deeper than any stack would allow if it were followed.
  EXPECT_TRUE(std::holds_alternative<DecodeError>(decodePacket(nested(20000))));
}

// 10000 is a multiple of four, so the blob has no padding. The text after it shows that decoding
// goes on at the right place.
TEST(Decode, BlobLargerThanOldBlockSizeIsAccepted) {
  Blob big{Bytes(10000, 0xab)};
  const Message message{"/big", {std::int32_t{1}, big, std::string("after")}};
  EXPECT_EQ(std::get<Message>(std::get<Packet>(decodePacket(encodeMessage(message)))), message);
}

}  // namespace
}  // namespace osc
