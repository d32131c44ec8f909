// Replies are taken from the console's addresses alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/addresses.h"
#include "support/text.h"

using namespace console;

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// The port matters little to the checks below, since they ask about a bare address. make_address
// throws on malformed text, so a typo here fails the test instead of yielding an empty address.
udp::endpoint at(const std::string& address, unsigned short port = 2223) {
  return udp::endpoint(make_address(address), port);
}

// A lookup that finds something replaces the whole set; one that finds nothing leaves it alone.
TEST(ConsoleAddresses, EmptyLookupKeepsThePreviousSet) {
  Addresses addresses;
  // Before the first update nothing is held, so even an address that is accepted later is refused.
  EXPECT_FALSE(addresses.contains(make_address("127.0.0.3")));
  addresses.update(std::vector<udp::endpoint>{at("127.0.0.3"), at("::1")});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.3")));
  EXPECT_TRUE(addresses.contains(make_address("::1")));

  addresses.update(std::vector<udp::endpoint>{});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.3")));

  addresses.update(std::vector<udp::endpoint>{at("127.0.0.4")});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.4")));
  EXPECT_FALSE(addresses.contains(make_address("127.0.0.3")));
  EXPECT_FALSE(addresses.contains(make_address("::1")));
}

// The -wing values refused at start are exactly those that no lookup could ever turn into a
// destination; a name that does not resolve yet is not among them.
TEST(ConsoleHost, RefusesWhatCanNeverBeSentToAndTakesAnyHost) {
  struct Case {
    std::string host;
    // Empty when the host is accepted; otherwise the whole message, compared word for word, so
    // rewording one means changing its rows here.
    std::optional<std::string> problem;
  };
  // Near misses get different messages: "wing.local:2223" is told about the port, while
  // "wing.local:", with nothing after its colon, is told about the colon.
  const Case cases[] = {
      {"127.0.0.1", std::nullopt},
      {"", std::nullopt},  // this machine
      {"[::1]", std::nullopt},
      {"[fe80::1%lo]", std::nullopt},
      {"wing.local", std::nullopt},
      {"no-such-console.deckwarden.test", std::nullopt},
      {"::1", "an IPv6 address goes in brackets ([::1])"},
      {"fe80::1%eth0", "an IPv6 address goes in brackets ([fe80::1%eth0])"},
      {"::ffff:10.0.0.5", "an IPv6 address goes in brackets ([::ffff:10.0.0.5])"},
      {"wing.local:2223", "no port here: requests always go to port 2223 (wing.local)"},
      {"[::1]:10024", "no port here: requests always go to port 2223 ([::1])"},
      {"wing.local:", "a colon belongs only in an IPv6 address, in brackets ([::1])"},
      {"1:2:3", "a colon belongs only in an IPv6 address, in brackets ([::1])"},
      {"[::1", "brackets go around a whole IPv6 address alone ([::1])"},
      {"::1]", "brackets go around a whole IPv6 address alone ([::1])"},
      {"[::1]x", "brackets go around a whole IPv6 address alone ([::1])"},
      {"[1.2.3.4]", "brackets go only around an IPv6 address (1.2.3.4)"},
      {"[wing.example]", "brackets go only around an IPv6 address (wing.example)"},
      {"[::ffff:10.0.0.5]", std::nullopt},
      {"255.255.255.255", "a broadcast address cannot be polled: give the WING's own address"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it.
  for (const Case& c : cases)
    EXPECT_EQ(testing_support::problemOf(hostProblem(c.host)), c.problem) << c.host;
}

}  // namespace
