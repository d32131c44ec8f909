/*
 * Sends OSC requests over real loopback UDP and reads them back, either through a test socket or
 * through the separate oscdump program, so that encoding, addressing and choice of source port are
 * checked from the receiving end. The tests first compare how a destination is worked out with
 * plain resolving, then cover single sends, then bursts of datagrams encoded beforehand. In each
 * sending test the receiver is bound before anything goes out, and its port is what the request is
 * addressed to. Where nothing should arrive, a receive limited to 100 ms has to come back empty.
 */
#include "osc/sender.h"

#include "osc/address.h"

#include <set>

#include <gtest/gtest.h>

#include "osc/codec.h"
#include "support/process.h"
#include "support/udp_socket.h"

namespace osc {
namespace {

using namespace std::chrono_literals;
using testing_support::UdpSocket;

// A request's destination is what resolving the joined "host:port" gives, whether the host
// is parsed as a literal directly or takes the general path.
TEST(Destination, AgreesWithResolvingTheJoinedText) {
  // The list mixes plain literals, bracketed ones, a name, malformed brackets, an empty host and
  // ports just outside the range, since a shortcut for literals could differ from the general path
  // on any of these.
  const std::vector<Client> clients = {
      {"127.0.0.1", 2223, ""},  {"10.1.2.3", 0, ""},
      {"[::1]", 2223, ""},      {"[::ffff:127.0.0.2]", 9, ""},
      {"[fe80::1%lo]", 9, ""},  {"localhost", 2223, ""},
      {"::1", 2223, ""},        {"[::1", 2223, ""},
      {"[::1]]", 2223, ""},     {"[127.0.0.1]", 2223, ""},
      {"127.0.0.1", 65536, ""}, {"127.0.0.1", -1, ""},
      {"1.2.3", 2223, ""},      {"01.2.3.4", 2223, ""},
      {"", 2223, ""},           {"[]", 2223, ""},
  };
  for (const Client& client : clients) {
    const std::string joined = client.host + ":" + std::to_string(client.port);
    const auto expected = resolveUdp(joined, false);
    const auto actual = destination(client);
    if (expected.has_error()) {
      ASSERT_TRUE(actual.has_error()) << joined;
      // A name the resolver cannot find may fail with another code on another attempt.
      if (expected.error().category() == make_error_code(AddressError::invalidPort).category()) {
        EXPECT_EQ(actual.error(), expected.error()) << joined;
      }
    } else {
      ASSERT_TRUE(actual.has_value()) << joined;
      // Resolving may give several endpoints, but a destination is a single one, so the first in
      // the list is the reference.
      EXPECT_EQ(*actual, expected->front()) << joined;
    }
  }
}

TEST(Send, IndependentDecoderReadsOurRequests) {
  const int port = testing_support::freeUdpPort();
  testing_support::Process dump({"oscdump", "-L", std::to_string(port)});
  // UDP does not keep a datagram for a port that nobody has bound yet, so sending before oscdump
  // listens would lose it.
  ASSERT_TRUE(testing_support::waitUntilBound(port));

  const Client console{"127.0.0.1", port, ""};
  EXPECT_TRUE(send(console, Message{"/%2224/cards/wlive/1/$stat/state", {}}));
  // One argument of each kind, giving the tags sfihdTFN. The 64-bit value is 1 shifted left by 40,
  // or 1099511627776, too large for 32 bits; 0.5 and 2.25 are exact in binary, so they print
  // without rounding.
  EXPECT_TRUE(send(console, Message{"/a/b",
                                     {std::string("x"), 0.5f, std::int32_t{-3},
                                      std::int64_t{1} << 40, 2.25, true, false, Nil{}}}));
  // Waiting for the second message is enough, as the first was sent before it to the same local
  // port.
  EXPECT_TRUE(dump.waitForOut(
      [](const std::string& out) { return out.find("/a/b") != std::string::npos; }, 5s))
      << dump.out() << dump.err();
  EXPECT_NE(dump.out().find(" /%2224/cards/wlive/1/$stat/state \n"), std::string::npos)
      << dump.out();
  EXPECT_NE(dump.out().find(" /a/b sfihdTFN \"x\" 0.500000 -3 1099511627776 2.250000 #T #F Nil\n"),
            std::string::npos)
      << dump.out();
}

TEST(Send, EachMessageIsOneDatagramFromAFreshSocket) {
  UdpSocket console("::1");
  const Client client{"[::1]", console.local().port(), ""};
  const Message request{"/%2224/cards/wlive/2/$stat/sdfree", {}};
  ASSERT_TRUE(send(client, request));
  ASSERT_TRUE(send(client, request));
  const auto first = console.receive();
  const auto second = console.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, encodeMessage(request));
  EXPECT_EQ(second->bytes, encodeMessage(request));
  // Both datagrams carry the same bytes, so only the source port can show that the second send
  // used another socket.
  EXPECT_NE(first->from.port(), second->from.port());
}

TEST(Send, FromAGivenLocalAddress) {
  UdpSocket console("127.0.0.1");
  ASSERT_TRUE(send(Client{"127.0.0.1", console.local().port(), "127.0.0.3"}, Message{"/x", {}}));
  const auto datagram = console.receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->from.address().to_string(), "127.0.0.3");
}

TEST(Send, UnusableAddressesAreReportedNotSent) {
  UdpSocket console("::1");
  const int port = console.local().port();
  EXPECT_EQ(send(Client{"::1", port, ""}, Message{"/x", {}}),
            make_error_code(AddressError::tooManyColons));
  EXPECT_EQ(send(Client{"127.0.0.1", 70000, ""}, Message{"/x", {}}),
            make_error_code(AddressError::invalidPort));
  EXPECT_EQ(send(Client{"127.0.0.1", -1, ""}, Message{"/x", {}}),
            make_error_code(AddressError::invalidPort));
  // The first request named this socket's own port, so had it been sent in spite of the error, it
  // would turn up here.
  EXPECT_FALSE(console.receive(100ms));
}

// The spans only view the bytes held in the argument: those vectors must outlive the call that
// uses the result and must not be changed meanwhile.
std::vector<std::span<const std::uint8_t>> spans(
    const std::vector<std::vector<std::uint8_t>>& all) {
  return {all.begin(), all.end()};
}

TEST(SendDatagrams, EachFromASocketOfItsOwnInOrder) {
  UdpSocket console("127.0.0.1");
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int n = 1; n <= 8; ++n) {
    datagrams.push_back(
        encodeMessage(Message{"/%2224/cards/wlive/1/$stat/" + std::to_string(n), {}}));
  }
  ASSERT_TRUE(sendDatagrams(Client{"127.0.0.1", console.local().port(), ""}, spans(datagrams)));
  // A set drops duplicates, so its size equals the number of datagrams only if all eight source
  // ports differ.
  std::set<unsigned short> ports;
  for (std::size_t n = 0; n < datagrams.size(); ++n) {
    const auto received = console.receive();
    ASSERT_TRUE(received) << n;
    EXPECT_EQ(received->bytes, datagrams[n]) << n;
    ports.insert(received->from.port());
  }
  EXPECT_EQ(ports.size(), datagrams.size());
  // Nothing may follow the eighth datagram, which rules out one being sent twice.
  EXPECT_FALSE(console.receive(100ms));
}

// A fixed local port can be held by one socket at a time, so a burst from one goes out a
// socket after the other, all from that port.
TEST(SendDatagrams, FromAFixedLocalPortEveryDatagramGoesOut) {
  UdpSocket console("127.0.0.1");
  const int localPort = testing_support::freeUdpPort();
  const std::vector<std::vector<std::uint8_t>> datagrams = {encodeMessage(Message{"/a", {}}),
                                                            encodeMessage(Message{"/b", {}}),
                                                            encodeMessage(Message{"/c", {}})};
  // Here the local address carries a port too. Each socket has to give that port up before the
  // next can bind it, so a burst that opened all three at once would fail.
  ASSERT_TRUE(sendDatagrams(
      Client{"127.0.0.1", console.local().port(), "127.0.0.3:" + std::to_string(localPort)},
      spans(datagrams)));
  for (std::size_t n = 0; n < datagrams.size(); ++n) {
    const auto received = console.receive();
    ASSERT_TRUE(received) << n;
    EXPECT_EQ(received->bytes, datagrams[n]) << n;
    EXPECT_EQ(received->from.port(), localPort) << n;
  }
}

TEST(SendDatagrams, AFailureStopsNoneOfTheOthersAndTheFirstErrorIsReturned) {
  struct Case {
    std::string name;
    std::string host;  // with the console's port, unless `port` is set
    std::int64_t port;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::error_code error;
    std::size_t delivered;  // the leading datagrams that arrive
  };
  const auto small = [](const char* address) { return encodeMessage(Message{address, {}}); };
  // Larger than any UDP datagram over IPv4: the send itself fails.
  const std::vector<std::uint8_t> oversized(70000, 0);
  // All cases share this socket, so each must leave it empty or its leftovers would be read as the
  // next case's datagrams.
  UdpSocket console("127.0.0.1");
  const int port = console.local().port();
  const std::vector<Case> cases = {
      {"a bare IPv6 address",
       "::1",
       port,
       {small("/a"), small("/b")},
       make_error_code(AddressError::tooManyColons),
       0},
      {"a port out of range",
       "127.0.0.1",
       70000,
       {small("/a")},
       make_error_code(AddressError::invalidPort),
       0},
      {"one too large to send",
       "127.0.0.1",
       port,
       {small("/a"), oversized, small("/b"), oversized},
       std::error_code(EMSGSIZE, std::system_category()),
       2},
      {"none at all", "127.0.0.1", port, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default error code stands for success, which is what an empty burst must return.
    EXPECT_EQ(sendDatagrams(Client{c.host, c.port, ""}, spans(c.datagrams)).error(), c.error);
    // Keeps just the datagrams small enough to send, in order: "/a", oversized, "/b", oversized
    // leaves "/a" and "/b", matching a delivered count of 2. That count must not exceed the size
    // of this list, as it bounds the index below.
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& d : c.datagrams) {
      if (d.size() < oversized.size()) sent.push_back(d);
    }
    for (std::size_t n = 0; n < c.delivered; ++n) {
      const auto received = console.receive();
      ASSERT_TRUE(received) << n;
      EXPECT_EQ(received->bytes, sent[n]) << n;
    }
    // For the cases with a bad address this is the main check, since delivered is 0 and the loop
    // above reads nothing.
    EXPECT_FALSE(console.receive(100ms));
  }
}

}  // namespace
}  // namespace osc
