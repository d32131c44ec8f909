// The status poll on the wire: what reaches the console, in which order, and how.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/client.h"
#include "osc/sender.h"
#include "support/process.h"
#include "support/udp_socket.h"

using namespace console;

namespace {

using namespace std::chrono_literals;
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

// A console client for tests, its lines collected.
struct Client {
  Client(const std::string& host, std::int64_t recvPort)
      : wing(io.get_executor(), host, recvPort, base::steadyClock(),
             [this](std::string_view line) { printed += std::string(line) + "\n"; }) {}
  boost::asio::io_context io;
  std::string printed;
  WingClient wing;
  WingStatus table;
};

TEST(StatusPoll, EightRequestsInOrderEachFromItsOwnSocketAndCounted) {
  LoopbackLease lease;
  UdpSocket console(lease.address(), 2223);
  Client client(lease.address(), 2224);

  wingReqWLIVEStatus(client.wing, client.table);
  EXPECT_EQ(client.table.Polls, 1u);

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
    wingReqWLIVEStatus(client.wing, client.table);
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
  wingReqWLIVEStatus(client.wing, client.table);
  wingReqWLIVEStatus(client.wing, client.table);
  EXPECT_EQ(client.printed,
            "Cannot send requests to the WING at ::1: too many colons in address\n");
  // Polls that could not be sent still count: what was not asked cannot have been answered.
  EXPECT_EQ(client.table.Polls, 2u);
}

// A poll before the first lookup of the console's name has answered: the loop has not run,
// so the answer cannot have been taken. The line says that none has come, and claims no name
// server's verdict; once the answer is in, the requests go out and the line says so.
TEST(StatusPoll, APendingFirstLookupIsSaidToHaveNoAnswerYet) {
  Client client("localhost", 2224);
  wingReqWLIVEStatus(client.wing, client.table);
  EXPECT_EQ(client.printed,
            "Cannot send requests to the WING at localhost: no answer yet to the lookup of its "
            "name\n");
  client.printed.clear();
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       client.wing.lookup().answers() == 0 && std::chrono::steady_clock::now() < end;)
    client.io.run_one_for(10ms);
  ASSERT_EQ(client.wing.lookup().failure(), std::error_code())
      << client.wing.lookup().failure().message();
  wingReqWLIVEStatus(client.wing, client.table);
  EXPECT_EQ(client.printed, "Requests to the WING at localhost go out again\n");
}

// liblo's dump tool as an independent decoder of one request.
TEST(StatusPoll, RequestReadsBackWithAnIndependentDecoder) {
  const int port = testing_support::freeUdpPort();
  testing_support::Process dump({"oscdump", "-L", std::to_string(port)});
  const osc::Client target{.host = "127.0.0.1", .port = port, .localAddress = ""};
  // Lines look like "eed2b18a.e40e1719 /path types", the types empty for no arguments.
  const auto printed = [](const std::string& out) {
    const std::string tail = " /%2224/cards/wlive/1/$stat/state \n";
    for (auto at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
      const auto start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
      const std::string stamp = out.substr(start, at - start);
      if (!stamp.empty() && stamp.find_first_not_of("0123456789abcdef.") == std::string::npos &&
          stamp.find('.') != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    osc::sendDatagram(target, wingStatusRequests(2224).front());
    seen = dump.waitForOut(printed, 100ms);
  }
  EXPECT_TRUE(seen) << dump.out() << dump.err();
}

}  // namespace
