// The broker's name on a venue network: name servers that do not answer or answer late, a
// name whose first address drops connection attempts, one with more such addresses than an
// attempt can try, and one whose old address still takes connections. All of it in network and
// mount namespaces of the test's own, with name servers of its own on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../netfault/nft_table.h"
#include "mqtt/attempt.h"
#include "mqtt/errors.h"
#include "mqtt/session.h"
#include "mqtt/transport.h"
#include "name_server.h"
#include "support/manual_clock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "support/tcp_listener.h"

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

// The IPv4 addresses of `name` in the order the system gives them.
std::vector<std::string> systemOrder(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> order;
  if (::getaddrinfo(name.c_str(), "1883", &hints, &found) != 0) return order;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                sizeof text);
    order.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return order;
}

using Attempt = std::function<boost::asio::awaitable<std::error_code>()>;

// Runs `attempts` one after the other on one loop, as one session's would; the outcome of each
// that ended within `bound` in all.
std::vector<std::error_code> inTurn(boost::asio::io_context& io, std::vector<Attempt> attempts,
                                    std::chrono::seconds bound) {
  std::vector<std::error_code> outcomes;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (Attempt& attempt : attempts) outcomes.push_back(co_await attempt());
      },
      boost::asio::detached);
  for (const auto end = SteadyClock::now() + bound;
       outcomes.size() < attempts.size() && SteadyClock::now() < end;)
    io.run_one_for(10ms);
  return outcomes;
}

// Opens the TCP stream to `url` within `deadline`, and closes it.
Attempt opening(const mqtt::Url& url, std::function<mqtt::Deadline()> deadline) {
  return [url, deadline]() -> boost::asio::awaitable<std::error_code> {
    auto opened = co_await mqtt::openStream(
        url, [](const std::string&) { return std::optional<std::string>(); }, deadline());
    if (opened) (*opened)->close();
    co_return opened.error();
  };
}

// Addresses sorted after each other whichever way the system orders them: each shares 25 bits
// with the loopback source 127.0.0.1, 127.0.0.128 only 24, so a longest-prefix sort keeps them.
std::string address(int n) {
  return "127.0.0." + std::to_string(n);
}

// 21 addresses, of which only the last answers: one attempt reaches 20 of them in its 5 s, and
// the next carries on from the 21st.
TEST(ManyAddressesDropSyns, TheNextAttemptCarriesOnFromTheFirstNotTried) {
  OwnNetwork network("nameserver " + kLiveServer + "\noptions timeout:5 attempts:1\n");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  if (const std::string why = NftTable::unusableReason(); !why.empty()) GTEST_SKIP() << why;
  const int port = freeTcpPort();
  NameAnswer answer;
  for (int n = 64; n < 84; ++n) answer.v4.push_back(address(n));
  answer.v4.push_back(address(128));
  NameServer live(kLiveServer, {{kBroker, answer}});
  ASSERT_EQ(systemOrder(kBroker), answer.v4);
  TcpListener broker(address(128), port, TcpListener::Peers::waiting);
  NftTable table;
  table.drop({{.counter = "syns",
               .match = "ip daddr 127.0.0.64-127.0.0.83 tcp dport " + std::to_string(port) +
                        " tcp flags syn"}});

  const auto url = mqtt::parseUrl("tcp://" + kBroker + ":" + std::to_string(port));
  ASSERT_TRUE(url);
  boost::asio::io_context io;
  const auto fiveSeconds = [] { return mqtt::Deadline::after(5s); };
  const auto outcomes = inTurn(io, {opening(*url, fiveSeconds), opening(*url, fiveSeconds)}, 15s);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], mqtt::errc::connect_timeout) << outcomes[0].message();
  EXPECT_FALSE(outcomes[1]) << outcomes[1].message();
}

// When an address fails while an earlier one still hangs, the next starts at once, not at the
// end of the delay. The attempt's clock moves once, to let the second address start, and never
// again: an attempt that waited for it would never try the third.
TEST(AnAddressFailsWhileOneHangs, TheNextStartsAtOnce) {
  OwnNetwork network("nameserver " + kLiveServer + "\noptions timeout:5 attempts:1\n");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  if (const std::string why = NftTable::unusableReason(); !why.empty()) GTEST_SKIP() << why;
  const int port = freeTcpPort();
  // The first drops SYNs, the second refuses, the third answers.
  const NameAnswer answer{.v4 = {address(64), address(65), address(66)}};
  NameServer live(kLiveServer, {{kBroker, answer}});
  ASSERT_EQ(systemOrder(kBroker), answer.v4);
  TcpListener broker(address(66), port, TcpListener::Peers::waiting);
  NftTable table;
  table.drop({{.counter = "syns",
               .match = "ip daddr " + address(64) + " tcp dport " + std::to_string(port) +
                        " tcp flags syn"}});

  const auto url = mqtt::parseUrl("tcp://" + kBroker + ":" + std::to_string(port));
  ASSERT_TRUE(url);
  boost::asio::io_context io;
  ManualClock clock;
  boost::asio::steady_timer moved(io, 50ms);
  moved.async_wait([&](const boost::system::error_code&) { clock.advance(250ms); });
  const auto outcomes =
      inTurn(io, {opening(*url, [&] { return mqtt::Deadline::after(5s, clock); })}, 3s);
  ASSERT_EQ(outcomes.size(), 1u) << "the third address was never tried";
  EXPECT_FALSE(outcomes[0]) << outcomes[0].message();
  EXPECT_GE(table.dropped("syns"), 1);
}

// An old address of the name still takes connections and closes them at once. Whether the name
// has moved away from it or still gives it first, the attempt after the one that met it asks
// for the name again and goes past it, to a broker that works.
TEST(AnAddressTakesConnectionsAndClosesThem, TheNextAttemptGoesPastIt) {
  OwnNetwork network("nameserver " + kLiveServer + "\noptions timeout:5 attempts:1\n");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  const int port = freeTcpPort();
  const std::string old = address(64), moved = address(128);
  Mosquitto broker({.extraConfig = "listener " + std::to_string(port) + " " + moved + "\n"});
  ASSERT_TRUE(waitForTcp(moved, port, 10s));
  TcpListener closer(old, port, TcpListener::Peers::closedAtOnce);
  struct Case {
    std::string label;
    NameAnswer first, then;
  } cases[] = {
      {"the name moved away", {.v4 = {old}}, {.v4 = {moved}}},
      {"the name still gives it first", {.v4 = {old, moved}}, {.v4 = {old, moved}}},
  };
  const auto url = mqtt::parseUrl("tcp://" + kBroker + ":" + std::to_string(port));
  ASSERT_TRUE(url);
  mqtt::Options options;
  options.clientID = "names-test";
  options.environment = [](const std::string&) { return std::optional<std::string>(); };
  for (const Case& c : cases) {
    std::optional<NameServer> live;
    live.emplace(kLiveServer, std::map<std::string, NameAnswer>{{kBroker, c.first}});
    const auto attempt = [&]() -> boost::asio::awaitable<std::error_code> {
      co_return (
          co_await mqtt::detail::attemptConnection({.url = *url, .options = options}, 4, true, {}))
          .error();
    };
    const Attempt afterTheFirst = [&]() -> boost::asio::awaitable<std::error_code> {
      live.reset();
      live.emplace(kLiveServer, std::map<std::string, NameAnswer>{{kBroker, c.then}});
      co_return co_await attempt();
    };
    boost::asio::io_context io;
    const auto outcomes = inTurn(io, {attempt, afterTheFirst}, 20s);
    ASSERT_EQ(outcomes.size(), 2u) << c.label;
    EXPECT_TRUE(outcomes[0]) << c.label;
    EXPECT_FALSE(outcomes[1]) << c.label << ": " << outcomes[1].message();
  }
}

// The broker at the name's first address goes away, and the reconnection reaches its second
// address; that broker too closes the connection at once. Both losses are the broker's doing,
// one right after the other, but on two brokers: no client with the same ID pushed the service
// off, and the lines must not ask for one.
TEST(ANameOfTwoBrokers, AReconnectionToTheOtherAddressIsNoClientIDClash) {
  OwnNetwork network("nameserver " + kLiveServer + "\noptions timeout:5 attempts:1\n");
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  const int port = freeTcpPort();
  const std::string first = address(64), second = address(128);
  NameServer live(kLiveServer, {{kBroker, {.v4 = {first, second}}}});
  ASSERT_EQ(systemOrder(kBroker), (std::vector<std::string>{first, second}));
  Mosquitto one({.extraConfig = "listener " + std::to_string(port) + " " + first + "\n"});
  Mosquitto two({.extraConfig = "listener " + std::to_string(port) + " " + second + "\n"});
  ASSERT_TRUE(waitForTcp(first, port, 10s));
  ASSERT_TRUE(waitForTcp(second, port, 10s));

  boost::asio::io_context io;
  std::vector<mqtt::ConnectionEvent> events;
  mqtt::Options options;
  options.servers = {"tcp://" + kBroker + ":" + std::to_string(port)};
  options.clientID = "names-test";
  options.environment = [](const std::string&) { return std::optional<std::string>(); };
  options.onEvent = [&](const mqtt::ConnectionEvent& e) { events.push_back(e); };
  mqtt::Session session(io.get_executor(), options);
  ASSERT_TRUE(session.start());
  using Kind = mqtt::ConnectionEvent::Kind;
  const auto last = [&](Kind kind) -> const mqtt::ConnectionEvent* {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->kind == kind) return &*e;
    return nullptr;
  };
  ASSERT_TRUE(runUntil(
      io, [&] { return last(Kind::connected) != nullptr; }, 10s));
  ASSERT_EQ(last(Kind::connected)->address, first);
  one.stop();
  ASSERT_TRUE(runUntil(
      io, [&] { return last(Kind::connected) && last(Kind::connected)->address == second; }, 10s));
  ASSERT_TRUE(last(Kind::lost));
  EXPECT_TRUE(last(Kind::lost)->endedByBroker);
  events.clear();
  two.stop();
  ASSERT_TRUE(runUntil(
      io, [&] { return last(Kind::lost) != nullptr; }, 10s));
  const mqtt::ConnectionEvent& lost = *last(Kind::lost);
  EXPECT_EQ(lost.address, second);
  EXPECT_TRUE(lost.endedByBroker);
  EXPECT_FALSE(lost.likelySharedClientID);
}

}  // namespace
