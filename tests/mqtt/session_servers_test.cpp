// A list of brokers: where a client starts, the next one tried at once when an attempt fails
// or a connection stops answering, no return to the first once another works, and the
// address reached named in the session's events.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mqtt/connection.h"
#include "mqtt/session.h"
#include "session_fixture.h"
#include "support/fake_broker.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using mqtt::ConnectionEvent;
using testing_support::FakeBroker;
using testing_support::runUntil;
using testing_support::Session;
using testing_support::SteadyClock;

std::string urlOf(int port, const std::string& host = "127.0.0.1") {
  return "tcp://" + host + ":" + std::to_string(port);
}

// A client ID whose place in a list of `count` is `place`.
std::string clientIDAt(std::size_t place, std::size_t count) {
  for (int n = 0;; ++n) {
    const std::string id = "desk-" + std::to_string(n);
    if (mqtt::detail::firstServerFor(id, count) == place) return id;
  }
}

struct Recorded {
  ConnectionEvent event;
  SteadyClock::time_point at;
};

// A session on `servers` whose events are kept, in order.
struct ListSession {
  ListSession(std::vector<std::string> servers, std::string clientID,
              std::function<void(mqtt::Options&)> adjust = {})
      : session([&] {
          mqtt::Options options;
          options.servers = std::move(servers);
          options.clientID = std::move(clientID);
          options.environment = [](const std::string&) { return std::nullopt; };
          options.onEvent = [this](const ConnectionEvent& e) {
            events.push_back({e, SteadyClock::now()});
          };
          if (adjust) adjust(options);
          return options;
        }()) {}

  // Runs until `n` events of `kind` have come.
  bool waitFor(ConnectionEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout) {
    return runUntil(
        session.io, [&] { return count(kind) >= n; }, timeout);
  }
  std::size_t count(ConnectionEvent::Kind kind) const {
    std::size_t n = 0;
    for (const auto& r : events) n += r.event.kind == kind;
    return n;
  }
  std::vector<std::pair<ConnectionEvent::Kind, std::size_t>> sequence() const {
    std::vector<std::pair<ConnectionEvent::Kind, std::size_t>> out;
    for (const auto& r : events) out.emplace_back(r.event.kind, r.event.server);
    return out;
  }

  std::vector<Recorded> events;
  Session session;
};

using Kind = ConnectionEvent::Kind;

// A festival's instances are named alike; each broker of a cluster still gets its share.
TEST(SessionServers, ClientIDsSpreadOverTheList) {
  std::map<std::size_t, int> perPlace;
  for (int n = 1; n <= 24; ++n)
    ++perPlace[mqtt::detail::firstServerFor("foh-" + std::to_string(n), 3)];
  ASSERT_EQ(perPlace.size(), 3u);
  for (const auto& [place, count] : perPlace) {
    EXPECT_GE(count, 4) << "place " << place;
    EXPECT_LE(count, 12) << "place " << place;
  }
}

// The first broker refuses once (at both protocol levels); the second is tried at once and kept,
// also after it closes the connection, while the first would accept by then.
TEST(SessionServers, AFailedAttemptMovesOnAtOnceAndTheSessionStaysWhereItConnected) {
  FakeBroker first(
      {.connackCode = [](int connection, int) -> std::uint8_t { return connection < 2 ? 3 : 0; }});
  FakeBroker second({});
  ListSession list({urlOf(first.port()), urlOf(second.port())}, clientIDAt(0, 2));
  ASSERT_TRUE(list.session.client.start());
  ASSERT_TRUE(list.waitFor(Kind::connected, 1, 5s));
  ASSERT_EQ(list.sequence(), (std::vector<std::pair<Kind, std::size_t>>{{Kind::attemptFailed, 0},
                                                                        {Kind::connected, 1}}));
  // At once: no pause between the two.
  EXPECT_LT(list.events[1].at - list.events[0].at, 900ms);

  second.dropAll();
  ASSERT_TRUE(list.waitFor(Kind::connected, 2, 10s));
  EXPECT_EQ(list.events.back().event.server, 1u);
  EXPECT_EQ(first.seen().size(), 2u);
}

// A broker that accepted and then stops answering pings is left for the next one, which is
// tried first; every broker refusing leads round the list and then into the pause.
TEST(SessionServers, AStalledConnectionMovesOnToTheNextBroker) {
  FakeBroker stalled({.answerPings = false});
  FakeBroker working({});
  ListSession list({urlOf(stalled.port()), urlOf(working.port())}, clientIDAt(0, 2),
                   [](mqtt::Options& o) {
                     o.keepAlive = 1s;
                     o.pingTimeout = 1s;
                   });
  ASSERT_TRUE(list.session.client.start());
  ASSERT_TRUE(list.waitFor(Kind::connected, 2, 10s));
  ASSERT_EQ(list.sequence(), (std::vector<std::pair<Kind, std::size_t>>{
                                 {Kind::connected, 0}, {Kind::lost, 0}, {Kind::connected, 1}}));
  EXPECT_EQ(list.events[1].event.reason, "the broker did not answer the ping in time");
  EXPECT_EQ(stalled.seen().size(), 1u);
}

TEST(SessionServers, EveryBrokerFailingGoesRoundTheListBeforeAPause) {
  const int deadA = testing_support::freeTcpPort(), deadB = testing_support::freeTcpPort();
  ListSession list({urlOf(deadA), urlOf(deadB)}, clientIDAt(1, 2));
  ASSERT_TRUE(list.session.client.start());
  ASSERT_TRUE(list.waitFor(Kind::attemptFailed, 4, 10s));
  const auto& e = list.events;
  ASSERT_EQ(list.sequence(), (std::vector<std::pair<Kind, std::size_t>>{{Kind::attemptFailed, 1},
                                                                        {Kind::attemptFailed, 0},
                                                                        {Kind::attemptFailed, 1},
                                                                        {Kind::attemptFailed, 0}}));
  EXPECT_LT(e[1].at - e[0].at, 900ms);
  EXPECT_GE(e[2].at - e[1].at, 900ms);  // the retry interval, once each has failed
  EXPECT_LT(e[3].at - e[2].at, 900ms);
}

// For a name, the events say which address it reached; for an address, nothing more.
TEST(SessionServers, TheAddressReachedIsNamedForANameOnly) {
  FakeBroker broker({});
  for (const auto& [host, address] :
       {std::pair<std::string, std::string>{"localhost", "127.0.0.1"}, {"127.0.0.1", ""}}) {
    ListSession list({urlOf(broker.port(), host)}, "desk");
    ASSERT_TRUE(list.session.client.start());
    ASSERT_TRUE(list.waitFor(Kind::connected, 1, 5s)) << host;
    EXPECT_EQ(list.events.back().event.address, address) << host;
  }
}

}  // namespace
