// Replies are taken from the console's addresses alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/addresses.h"
#include "console/client.h"
#include "osc/address.h"
#include "support/process.h"

using namespace console;

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

udp::endpoint at(const std::string& address, unsigned short port = 2223) {
  return udp::endpoint(make_address(address), port);
}

struct SenderCase {
  std::string sender;
  bool accepted;
};

// A console client whose lookup, if it needs one, has answered.
struct Console {
  explicit Console(const std::string& host)
      : wing(io.get_executor(), host, 2224, base::steadyClock(),
             [this](std::string_view line) { printed.emplace_back(line); }) {
    for (int turn = 0; turn < 500 && wing.lookup().answers() == 0; ++turn) io.run_for(10ms);
  }
  boost::asio::io_context io;
  std::vector<std::string> printed;
  WingClient wing;
};

void expectSenders(const std::string& wingHost, const std::vector<SenderCase>& cases) {
  Console console(wingHost);
  for (const auto& c : cases) {
    EXPECT_EQ(wingIsConsole(console.wing, at(c.sender, 40000)), c.accepted)
        << "wing " << wingHost << ", sender " << c.sender;
  }
}

TEST(ConsoleAddresses, SendersOfALoopbackConsole) {
  testing_support::LoopbackLease lease;
  const std::string console = lease.address();
  expectSenders(console, {
                             {console, true},
                             {"::ffff:" + console, true},
                             {"127.0.0.1", false},
                             {"::1", false},
                             {"::ffff:127.0.0.1", false},
                         });
}

TEST(ConsoleAddresses, SendersOfAnIPv6Console) {
  expectSenders("[::1]", {{"::1", true}, {"127.0.0.1", false}});
  // A console given as an IPv4-mapped address still answers from its IPv4 address.
  expectSenders("[::ffff:127.0.0.9]", {{"127.0.0.9", true}, {"127.0.0.8", false}});
}

TEST(ConsoleAddresses, HostNameAcceptsEveryAddressItResolvesTo) {
  const auto resolved = osc::resolveUdp("localhost:2223", false);
  ASSERT_TRUE(resolved);
  std::vector<SenderCase> cases = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const auto& endpoint : *resolved) {
    cases.push_back({endpoint.address().to_string(), true});
  }
  expectSenders("localhost", cases);
}

TEST(ConsoleAddresses, UnresolvableHostAcceptsNobody) {
  expectSenders("::1", {{"::1", false}, {"127.0.0.1", false}});
}

TEST(ConsoleAddresses, AnAddressLiteralNeedsNoLookup) {
  boost::asio::io_context io;
  WingClient wing(io.get_executor(), "127.0.0.5", 2224, base::steadyClock(),
                  [](std::string_view) {});
  // Known before the loop has run at all: nothing was started that it would have to run.
  EXPECT_TRUE(wingIsConsole(wing, at("127.0.0.5")));
  EXPECT_EQ(io.poll(), 0u);
}

TEST(ConsoleAddresses, EmptyLookupKeepsThePreviousSet) {
  WingConsoleAddresses addresses;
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
TEST(WingHost, RefusesWhatCanNeverBeSentToAndTakesAnyHost) {
  struct Case {
    std::string host;
    std::optional<std::string> problem;
  };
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
  for (const Case& c : cases) EXPECT_EQ(wingHostProblem(c.host), c.problem) << c.host;
}

}  // namespace
