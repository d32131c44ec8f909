// Replies are taken from the console's addresses alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/addresses.h"
#include "console/console.h"
#include "support/process.h"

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

void expectSenders(const std::string& wingHost, const std::vector<SenderCase>& cases) {
  base::Ticker ticker(1s);
  std::int64_t recvPort = 2224;
  const WingClient wing = newWingClient(wingHost, recvPort, ticker);
  for (const auto& c : cases) {
    EXPECT_EQ(wingIsConsole(wing, at(c.sender, 40000)), c.accepted)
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
  ASSERT_TRUE(std::holds_alternative<std::vector<udp::endpoint>>(resolved));
  std::vector<SenderCase> cases = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const auto& endpoint : std::get<std::vector<udp::endpoint>>(resolved)) {
    cases.push_back({endpoint.address().to_string(), true});
  }
  expectSenders("localhost", cases);
}

TEST(ConsoleAddresses, UnresolvableHostAcceptsNobody) {
  expectSenders("::1", {{"::1", false}, {"127.0.0.1", false}});
}

TEST(ConsoleAddresses, EveryPollResolvesAfresh) {
  testing_support::LoopbackLease lease;
  base::Ticker ticker(1s);
  std::int64_t recvPort = 2224;
  WingClient wing = newWingClient("::1", recvPort, ticker);  // does not resolve
  EXPECT_FALSE(wingIsConsole(wing, at(lease.address())));
  wing.oscClient.host = lease.address();
  wingReqWLIVEStatus(wing);
  EXPECT_TRUE(wingIsConsole(wing, at(lease.address())));
}

TEST(ConsoleAddresses, FailedOrEmptyResolutionKeepsThePreviousSet) {
  WingConsoleAddresses addresses;
  EXPECT_FALSE(addresses.contains(make_address("127.0.0.3")));
  addresses.update(std::vector<udp::endpoint>{at("127.0.0.3"), at("::1")});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.3")));
  EXPECT_TRUE(addresses.contains(make_address("::1")));

  addresses.update(std::make_error_code(std::errc::host_unreachable));
  addresses.update(std::vector<udp::endpoint>{});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.3")));

  addresses.update(std::vector<udp::endpoint>{at("127.0.0.4")});
  EXPECT_TRUE(addresses.contains(make_address("127.0.0.4")));
  EXPECT_FALSE(addresses.contains(make_address("127.0.0.3")));
  EXPECT_FALSE(addresses.contains(make_address("::1")));
}

}  // namespace
