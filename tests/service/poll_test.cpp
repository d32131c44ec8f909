// The status poll on the wire: what reaches the console, in which order, and how; and the
// senders its lookup lets through.
#include "service/poll.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/requests.h"
#include "osc/address.h"
#include "osc/sender.h"
#include "support/process.h"
#include "support/udp_socket.h"

using service::Poll;

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using testing_support::LoopbackLease;
using testing_support::UdpSocket;

// A request as it must appear on the wire: the address, one to four zero bytes up to a
// multiple of four, then "," and three zero bytes.
std::vector<std::uint8_t> requestBytes(const std::string& address) {
  std::vector<std::uint8_t> bytes(address.begin(), address.end());
  do {
    bytes.push_back(0);
  } while (bytes.size() % 4 != 0);
  bytes.insert(bytes.end(), {',', 0, 0, 0});
  return bytes;
}

std::vector<std::string> pollAddresses(std::int64_t port) {
  std::vector<std::string> addresses;
  for (int slot = 1; slot <= 2; ++slot) {
    for (const char* value : {"state", "sdfree", "etime", "tracks"}) {
      addresses.push_back("/%" + std::to_string(port) + "/cards/wlive/" + std::to_string(slot) +
                          "/$stat/" + value);
    }
  }
  return addresses;
}

udp::endpoint at(const std::string& address, unsigned short port = 2223) {
  return udp::endpoint(make_address(address), port);
}

// A poll for tests, its lines and their levels collected.
struct Client {
  Client(const std::string& host, std::int64_t recvPort)
      : poll(io.get_executor(), host, recvPort, base::steadyClock(),
             [this](base::Level level, std::string_view line) {
               printed += std::string(line) + "\n";
               levels.push_back(level);
             }) {}
  boost::asio::io_context io;
  std::string printed;
  std::vector<base::Level> levels;
  Poll poll;
  console::Status table;
};

TEST(StatusPoll, EightRequestsInOrderEachFromItsOwnSocketAndCounted) {
  LoopbackLease lease;
  UdpSocket console(lease.address(), 2223);
  Client client(lease.address(), 2224);

  client.poll.send(client.table);
  EXPECT_EQ(client.table.polls, 1u);

  std::vector<testing_support::Datagram> received;
  while (auto datagram = console.receive(received.size() < 8 ? 2000ms : 100ms)) {
    received.push_back(std::move(*datagram));
  }
  ASSERT_EQ(received.size(), 8u);
  const std::vector<std::uint8_t> example = {
      0x2F, 0x25, 0x32, 0x32, 0x32, 0x34, 0x2F, 0x63, 0x61, 0x72, 0x64, 0x73, 0x2F, 0x77,
      0x6C, 0x69, 0x76, 0x65, 0x2F, 0x31, 0x2F, 0x24, 0x73, 0x74, 0x61, 0x74, 0x2F, 0x73,
      0x74, 0x61, 0x74, 0x65, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00};
  EXPECT_EQ(received[0].bytes, example);
  const auto expected = pollAddresses(2224);
  std::set<unsigned short> sourcePorts;
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].bytes.size(), 40u) << i;
    EXPECT_EQ(received[i].bytes, requestBytes(expected[i])) << expected[i];
    sourcePorts.insert(received[i].from.port());
  }
  // One socket per request. Ephemeral ports are drawn at random, so the kernel may by chance
  // hand out one port twice; a shared socket would show a single port.
  EXPECT_GE(sourcePorts.size(), 7u);
  EXPECT_EQ(client.printed, "");
}

// The address grows with the receive port's digits, so every amount of padding occurs.
TEST(StatusPoll, RequestsAreExactForEveryLengthOfPort) {
  LoopbackLease lease;
  UdpSocket console(lease.address(), 2223);
  for (const std::int64_t port : {7, 80, 443, 2224, 31000, 65535}) {
    SCOPED_TRACE(port);
    Client client(lease.address(), port);
    client.poll.send(client.table);
    for (const std::string& address : pollAddresses(port)) {
      const auto datagram = console.receive(2000ms);
      ASSERT_TRUE(datagram) << address;
      EXPECT_EQ(datagram->bytes, requestBytes(address)) << address;
    }
  }
}

// Requests that cannot go out are still dropped, but the user learns why every slot reads
// unknown: one line naming the host and the error, not one per poll.
TEST(StatusPoll, UnresolvableConsoleIsNamedOnceAndNotOnEveryPoll) {
  // An IPv6 address needs brackets; without them host and port cannot be told apart.
  Client client("::1", 2224);
  client.poll.send(client.table);
  client.poll.send(client.table);
  EXPECT_EQ(client.printed,
            "Cannot send requests to the WING at ::1: too many colons in address\n");
  // Polls that could not be sent still count: what was not asked cannot have been answered.
  EXPECT_EQ(client.table.polls, 2u);
}

// A poll before the first lookup of the console's name has answered: the loop has not run,
// so the answer cannot have been taken. The line says that none has come, and claims no name
// server's verdict; once the answer is in, the requests go out and the line says so.
TEST(StatusPoll, APendingFirstLookupIsSaidToHaveNoAnswerYet) {
  Client client("localhost", 2224);
  client.poll.send(client.table);
  EXPECT_EQ(client.printed,
            "Cannot send requests to the WING at localhost: no answer yet to the lookup of its "
            "name\n");
  client.printed.clear();
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       client.poll.lookup().answers() == 0 && std::chrono::steady_clock::now() < end;)
    client.io.run_one_for(10ms);
  ASSERT_EQ(client.poll.lookup().failure(), std::error_code())
      << client.poll.lookup().failure().message();
  client.poll.send(client.table);
  EXPECT_EQ(client.printed, "Requests to the WING at localhost go out again\n");
  // The trouble is worth a look, its end only worth knowing.
  EXPECT_EQ(client.levels, (std::vector{base::Level::warning, base::Level::notice}));
}

// A lookup still pending when its poll goes: the answer that comes later finds nothing to
// write to (the sanitizer builds see it if it did).
TEST(ConsoleLookup, AnAnswerAfterTheLookupIsGoneChangesNothing) {
  boost::asio::io_context io;
  {
    service::ConsoleLookup lookup(io.get_executor(), "localhost", 2223);
    lookup.refresh();
    EXPECT_EQ(lookup.answers(), 0u);
  }
  io.run_for(5s);  // returns once the abandoned lookup's handler has run
  EXPECT_TRUE(io.stopped());
}

struct SenderCase {
  std::string sender;
  bool accepted;
};

// A poll whose lookup, if it needs one, has answered.
struct Console {
  explicit Console(const std::string& host)
      : poll(io.get_executor(), host, 2224, base::steadyClock(),
             [this](std::string_view line) { printed.emplace_back(line); }) {
    for (int turn = 0; turn < 500 && poll.lookup().answers() == 0; ++turn) io.run_for(10ms);
  }
  boost::asio::io_context io;
  std::vector<std::string> printed;
  Poll poll;
};

void expectSenders(const std::string& consoleHost, const std::vector<SenderCase>& cases) {
  Console console(consoleHost);
  for (const auto& c : cases) {
    EXPECT_EQ(console.poll.isConsole(at(c.sender, 40000)), c.accepted)
        << "wing " << consoleHost << ", sender " << c.sender;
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
  Poll poll(io.get_executor(), "127.0.0.5", 2224, base::steadyClock(), [](std::string_view) {});
  // Known before the loop has run at all: nothing was started that it would have to run.
  EXPECT_TRUE(poll.isConsole(at("127.0.0.5")));
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
