// Lookups against a name server that never answers: each ends at its attempt's deadline, and
// no other starts while the first is still waiting in the system's resolver. What is kept of
// them after an attempt: an error never, addresses not once an attempt found no use in them.
#include "mqtt/lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mqtt/attempt.h"
#include "mqtt/errors.h"
#include "mqtt/transport.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/tcp_listener.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Outcome {
  std::string host;
  std::error_code error;
  SteadyClock::duration took;
};

// This process's name server is a socket that takes the queries and never answers, in a
// mount namespace of the test's own. Its lookups wait five seconds each.
class SilentNameServer {
 public:
  SilentNameServer() {
    if (::geteuid() != 0) {
      skip_ = "needs root, for a mount namespace of its own";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      skip_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, lease_.address().c_str(), &at.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::ofstream(dir_.file("resolv.conf"))
        << "nameserver " << lease_.address() << "\noptions timeout:5 attempts:1\n";
    std::ofstream(dir_.file("nsswitch.conf")) << "hosts: dns\n";
    for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + name;
      if (::access(target.c_str(), F_OK) != 0) continue;  // resolv.conf's defaults fit too
      if (::mount(dir_.file(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip_ = "cannot mount over " + target + ": " + std::strerror(errno);
      }
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& skip() const { return skip_; }

 private:
  testing_support::LoopbackLease lease_;
  testing_support::TempDir dir_;
  int fd_ = -1;
  std::string skip_;
};

TEST(Lookups, EachEndsAtItsDeadlineAndOnlyOneRunsAtATime) {
  SilentNameServer nameServer;
  if (!nameServer.skip().empty()) GTEST_SKIP() << nameServer.skip();
  asio::io_context io;
  std::vector<Outcome> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Three attempts at the broker's name, then one through a proxy of another name.
        for (const char* host : {"broker.deckwarden.test", "broker.deckwarden.test",
                                 "broker.deckwarden.test", "proxy.deckwarden.test"}) {
          const auto start = SteadyClock::now();
          const auto result =
              co_await mqtt::detail::resolveWithin(host, "1883", mqtt::Deadline{start + 300ms});
          outcomes.push_back({host, result.error(), SteadyClock::now() - start});
        }
      },
      asio::detached);
  for (const auto end = SteadyClock::now() + 5s; outcomes.size() < 4 && SteadyClock::now() < end;)
    io.run_one_for(10ms);
  ASSERT_EQ(outcomes.size(), 4u);
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.error, mqtt::errc::connect_timeout) << o.host << ": " << o.error.message();
    EXPECT_LT(o.took, 1s) << o.host;
  }
  EXPECT_EQ(asio::use_service<mqtt::detail::Lookups>(io).started(), 1u);
}

// One lookup of 127.0.0.1 in a run of them: what comes before it.
struct Step {
  std::chrono::nanoseconds advance{};  // how far the clock moves
  bool forget = false;                 // whether the kept answer is dropped
};

// How many lookups had started after each step's, on a loop of its own and `clock`; empty
// when one of them found no address.
std::vector<std::uint64_t> startedAfterEach(const std::vector<Step>& steps) {
  asio::io_context io;
  testing_support::ManualClock clock;
  std::vector<std::uint64_t> startedAfter;
  bool allFound = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto& lookups = asio::use_service<mqtt::detail::Lookups>(io);
        for (const Step& step : steps) {
          clock.advance(step.advance);
          if (step.forget) lookups.forget("127.0.0.1", "1883");
          const auto result = co_await mqtt::detail::resolveWithin(
              "127.0.0.1", "1883", mqtt::Deadline::after(5s, clock));
          allFound = allFound && result.has_value();
          startedAfter.push_back(lookups.started());
        }
      },
      asio::detached);
  for (const auto end = SteadyClock::now() + 10s;
       startedAfter.size() < steps.size() && SteadyClock::now() < end;)
    io.run_one_for(10ms);
  if (!allFound) return {};
  return startedAfter;
}

// The addresses of a lookup serve the attempts that follow without a new one, until an
// attempt finds that none of them works and forgets them.
TEST(Lookups, AnswersAreKeptUntilForgotten) {
  EXPECT_EQ(startedAfterEach({{}, {}, {.forget = true}, {}}),
            (std::vector<std::uint64_t>{1, 1, 2, 2}));
}

// Kept addresses age on the clock the attempts read: fresh up to the last moment of
// kLookupFreshness, looked up again at its end.
TEST(Lookups, AnswersGoStaleOnTheAttemptsClock) {
  using mqtt::detail::kLookupFreshness;
  EXPECT_EQ(startedAfterEach({{}, {kLookupFreshness - 1ns}, {1ns}, {1min}, {kLookupFreshness}}),
            (std::vector<std::uint64_t>{1, 1, 2, 2, 3}));
}

// An error is told to the attempt that asked, and the next asks again: a name server that
// failed once may answer now. An unknown service fails the lookup without asking anyone.
TEST(Lookups, AnErrorIsNotKept) {
  asio::io_context io;
  std::vector<std::error_code> errors;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 2; ++attempt) {
          const auto result = co_await mqtt::detail::resolveWithin("127.0.0.1", "no-such-service",
                                                                   mqtt::Deadline::after(5s));
          errors.push_back(result.error());
        }
      },
      asio::detached);
  for (const auto end = SteadyClock::now() + 10s; errors.size() < 2 && SteadyClock::now() < end;)
    io.run_one_for(10ms);
  ASSERT_EQ(errors.size(), 2u);
  for (const std::error_code& error : errors) EXPECT_TRUE(error);
  EXPECT_EQ(asio::use_service<mqtt::detail::Lookups>(io).started(), 2u);
}

// Two attempts that each find no use in the addresses of localhost, and the lookups they made:
// a second one each time, whether no address took the connection or one took it and gave no
// MQTT session (nor a TLS or WebSocket one), the broker's own or, through a proxy, the proxy's.
TEST(Lookups, AddressesOfNoUseAreAskedForAgain) {
  testing_support::TcpListener closer("127.0.0.1", 0,
                                      testing_support::TcpListener::Peers::closedAtOnce);
  const int proxyPort = testing_support::freeTcpPort();
  testing_support::Process proxy(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)});
  ASSERT_TRUE(testing_support::waitForTcp("127.0.0.1", proxyPort, 10s));
  using Attempt =
      std::function<asio::awaitable<std::error_code>(const mqtt::Url&, const mqtt::Options&)>;
  const Attempt opening = [](const mqtt::Url& url,
                             const mqtt::Options& options) -> asio::awaitable<std::error_code> {
    co_return (co_await mqtt::openStream(url, options.environment,
                                         mqtt::Deadline::after(options.connectTimeout)))
        .error();
  };
  const Attempt connecting = [](const mqtt::Url& url,
                                const mqtt::Options& options) -> asio::awaitable<std::error_code> {
    co_return (
        co_await mqtt::detail::attemptConnection({.url = url, .options = options}, 4, true, {}))
        .error();
  };
  struct Case {
    std::string label;
    std::string url;
    std::optional<std::string> proxy;  // all_proxy
    Attempt attempt;
  };
  const Case cases[] = {
      {"no address takes the connection",
       "tcp://localhost:" + std::to_string(testing_support::freeTcpPort()), std::nullopt, opening},
      {"one takes it and closes it", "tcp://localhost:" + std::to_string(closer.port()),
       std::nullopt, connecting},
      {"one takes it and ends the TLS handshake",
       "mqtts://localhost:" + std::to_string(closer.port()), std::nullopt, connecting},
      {"one takes it and ends the WebSocket handshake",
       "ws://localhost:" + std::to_string(closer.port()), std::nullopt, connecting},
      {"one takes it and ends the TLS handshake of a WebSocket",
       "wss://localhost:" + std::to_string(closer.port()), std::nullopt, connecting},
      {"the proxy's takes it, and the broker behind it closes it",
       "tcp://127.0.0.1:" + std::to_string(closer.port()),
       "socks5://localhost:" + std::to_string(proxyPort), connecting},
  };
  for (const Case& c : cases) {
    const auto url = mqtt::parseUrl(c.url);
    ASSERT_TRUE(url);
    mqtt::Options options;
    options.environment = [&c](const std::string& name) -> std::optional<std::string> {
      if (name == "all_proxy") return c.proxy;
      return std::nullopt;
    };
    asio::io_context io;
    std::vector<std::error_code> errors;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int attempt = 0; attempt < 2; ++attempt)
            errors.push_back(co_await c.attempt(*url, options));
        },
        asio::detached);
    for (const auto end = SteadyClock::now() + 20s; errors.size() < 2 && SteadyClock::now() < end;)
      io.run_one_for(10ms);
    ASSERT_EQ(errors.size(), 2u) << c.label;
    for (const std::error_code& error : errors) EXPECT_TRUE(error) << c.label;
    EXPECT_EQ(asio::use_service<mqtt::detail::Lookups>(io).started(), 2u) << c.label;
  }
}

}  // namespace
