// The broker's name on a venue network: name servers that do not answer or answer late, and
// a name whose first address drops connection attempts. All of it in network and mount
// namespaces of the test's own, with name servers of its own on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../netfault/nft_table.h"
#include "mqtt/transport.h"
#include "name_server.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kBroker = "broker.deckwarden.test";
const std::string kLiveServer = "127.0.0.53";
const std::string kDeadServer = "127.0.0.54";

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The namespaces and the name service of this test: DNS alone, as resolv.conf says.
class OwnNetwork {
 public:
  explicit OwnNetwork(const std::string& resolvConf) {
    skip_ = enterNamespacesOfOurOwn();
    if (!skip_.empty()) return;
    setResolvConf(resolvConf);
    std::ofstream(dir_.file("nsswitch.conf")) << "hosts: dns\n";
    for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + name;
      if (::access(target.c_str(), F_OK) != 0) continue;  // the defaults fit too
      if (const std::string why = mountOver(dir_.file(name), target); !why.empty()) skip_ = why;
    }
  }
  const std::string& skip() const { return skip_; }
  // Rewritten in place, so that the file mounted over /etc/resolv.conf stays the same one.
  void setResolvConf(const std::string& text) { std::ofstream(dir_.file("resolv.conf")) << text; }

 private:
  TempDir dir_;
  std::string skip_;
};

struct SlowCase {
  const char* name;
  std::string resolvConf;
  std::chrono::milliseconds v4Delay;  // of the live server's answers
  std::chrono::milliseconds v6Delay;
  double lookupTakes;     // seconds, about
  double connectsWithin;  // seconds from the start
};

// Each name service is slower than one attempt's 5 s, and each gives its answer in the end:
// the service connects with it, soon after it came, and starts polling.
TEST(SlowNameService, TheAnswerThatComesLateIsUsed) {
  const std::vector<SlowCase> cases = {
      {"dead first server",
       "nameserver " + kDeadServer + "\nnameserver " + kLiveServer +
           "\noptions timeout:5 attempts:1\n",
       0ms, 0ms, 5.0, 8.0},
      {"a 5.5 s server", "nameserver " + kLiveServer + "\noptions timeout:10 attempts:1\n", 5500ms,
       5500ms, 5.5, 8.5},
      {"a 10 s lookup of both families",
       "nameserver " + kLiveServer + "\noptions timeout:15 attempts:1\n", 0ms, 10000ms, 10.0, 13.0},
  };
  OwnNetwork network("");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    network.setResolvConf(c.resolvConf);
    Mosquitto broker;
    NameServer dead(kDeadServer, {}, true);
    NameServer live(kLiveServer, {{kBroker, NameAnswer{.v4 = {"127.0.0.1"},
                                                       .v6 = {"::1"},
                                                       .v4Delay = c.v4Delay,
                                                       .v6Delay = c.v6Delay}}});
    const std::string at = kBroker + ":" + std::to_string(broker.port());
    const auto started = SteadyClock::now();
    Process service({DECKWARDEN_BIN, "-wing", "127.0.0.1", "-recvIP", "127.0.0.1", "-recv",
                     std::to_string(freeUdpPort()), "-mqttbroker", at});
    const bool connected = service.waitForOutText("Connected to the MQTT broker at " + at, 20s);
    const double took = seconds(SteadyClock::now() - started);
    const bool polling = service.waitForOutText("only 1 iterations", 5s);
    std::cout << "[" << c.name << "] connected after " << took << " s\n";
    ASSERT_TRUE(connected) << service.out() << service.err();
    EXPECT_TRUE(polling) << service.out();
    // Late answers were not a fluke of timing: the first attempt timed out waiting.
    EXPECT_NE(service.out().find("Cannot connect to the MQTT broker at " + at + ": timed out"),
              std::string::npos)
        << service.out();
    EXPECT_GT(took, c.lookupTakes);
    EXPECT_LT(took, c.connectsWithin) << service.out();
    // One lookup: the answer is used, not asked for again.
    std::size_t asked = 0;
    for (const std::string& query : live.queries()) asked += query == kBroker + " A";
    EXPECT_EQ(asked, 1u);
    service.kill();
  }
}

// A name whose first address drops every SYN and whose second answers: the attempt connects
// through the second, well before its deadline, and keeps that one connection alone.
TEST(FirstAddressDropsSyns, TheAttemptConnectsThroughTheSecond) {
  OwnNetwork network("nameserver " + kLiveServer + "\noptions timeout:5 attempts:1\n");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  if (const std::string why = NftTable::unusableReason(); !why.empty()) GTEST_SKIP() << why;
  Mosquitto broker;  // on 127.0.0.1 alone
  // ::1 comes first: loopback IPv6 is preferred to IPv4.
  NameServer live(kLiveServer, {{kBroker, NameAnswer{.v4 = {"127.0.0.1"}, .v6 = {"::1"}}}});
  NftTable table;
  table.drop(
      {{.counter = "syns",
        .match = "ip6 daddr ::1 tcp dport " + std::to_string(broker.port()) + " tcp flags syn"}});

  boost::asio::io_context io;
  std::error_code error = make_error_code(std::errc::operation_in_progress);
  std::unique_ptr<mqtt::Stream> stream;
  double took = 0;
  const auto url = mqtt::parseUrl("tcp://" + kBroker + ":" + std::to_string(broker.port()));
  ASSERT_TRUE(url);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const auto started = SteadyClock::now();
        auto opened = co_await mqtt::openStream(
            *url, [](const std::string&) { return std::optional<std::string>(); },
            mqtt::Deadline{started + 5s});
        took = seconds(SteadyClock::now() - started);
        error = opened.error();
        if (opened) stream = std::move(*opened);
      },
      boost::asio::detached);
  io.run_for(10s);
  std::cout << "[first address drops SYNs] connected after " << took << " s; "
            << table.dropped("syns") << " SYNs dropped\n";
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(stream);
  EXPECT_GE(table.dropped("syns"), 1);
  EXPECT_LT(took, 1.5);
  // The attempt to the first address is closed, not left sending SYNs: the namespace's
  // table of IPv6 sockets holds none to the broker's port that is still connecting.
  std::ifstream sockets("/proc/net/tcp6");
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", broker.port());
  std::size_t connecting = 0;
  for (std::string line; std::getline(sockets, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    connecting += remote.ends_with(port) && state == "02";  // SYN_SENT
  }
  EXPECT_EQ(connecting, 0u);
  stream->close();
}

}  // namespace
