// The session against a scripted broker: the 3.1 fall-back, unanswered pings, a writer that
// cannot get rid of its bytes, a broker that stops reading but keeps sending PINGRESP,
// publishing while the connection is down, and a broker that sends what nobody asked for or
// announces a packet too large to hold.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "mqtt/backoff.h"
#include "mqtt/errors.h"
#include "mqtt/packets.h"
#include "mqtt/session.h"
#include "session_fixture.h"
#include "support/fake_broker.h"
#include "support/manual_clock.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeBroker;
using testing_support::runFor;
using testing_support::runUntil;
using testing_support::Script;
using testing_support::Seen;
using testing_support::Session;
using testing_support::SteadyClock;

mqtt::Options optionsFor(const FakeBroker& broker) {
  mqtt::Options options;
  options.server = "tcp://127.0.0.1:" + std::to_string(broker.port());
  options.clientID = "session-test";
  options.environment = [](const std::string&) { return std::nullopt; };  // no proxies
  return options;
}

std::vector<int> levels(const std::vector<Seen>& seen) {
  std::vector<int> out;
  for (const auto& s : seen) out.push_back(s.level);
  return out;
}

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// "At once": without a pause, where the shortest pause either schedule makes is a second (the
// retry interval, and the second of two losses in a row). Below it, a loaded machine (a
// sanitizer on two cores) has room, and a pause that should not be there still shows.
const double kAtOnce = seconds(mqtt::retryBackoff().firstPause);

// Runs the session's loop until the broker's record satisfies `predicate`.
bool runUntilSeen(Session& session, const FakeBroker& broker,
                  const std::function<bool(const std::vector<Seen>&)>& predicate,
                  std::chrono::milliseconds timeout) {
  return runUntil(
      session.io, [&] { return predicate(broker.seen()); }, timeout);
}

// The n-th connection (from 0) has sent its CONNECT: a new connection has no level yet.
auto connectionsOpened(std::size_t n) {
  return [n](const std::vector<Seen>& seen) { return seen.size() >= n && seen[n - 1].level != 0; };
}

const std::string smallPayload = "hi";

// More than the socket buffers of both ends hold: a write of it cannot finish while the broker
// does not read.
const std::string largePayload(32 << 20, 'x');

TEST(SessionFallback, RefusedLevel4IsRetriedAtLevel3WhichThenSticks) {
  FakeBroker broker({.connackCode = [](int, int level) -> std::uint8_t {
    return level == 4 ? 1 : 0;  // unacceptable protocol version
  }});
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(session.client.protocolLevel(), 3);
  ASSERT_EQ(levels(broker.seen()), (std::vector<int>{4, 3}));
  const auto connect = broker.seen()[1].connect;
  EXPECT_EQ(std::string(connect.begin() + 4, connect.begin() + 10), "MQIsdp");

  // After a loss the accepted level is used straight away, without trying 4 first.
  broker.dropAll();
  ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(3), 5s));
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(levels(broker.seen()), (std::vector<int>{4, 3, 3}));
}

TEST(SessionFallback, RefusalAtBothLevelsKeepsTryingAboutOnceASecond) {
  FakeBroker broker({.connackCode = [](int, int) -> std::uint8_t { return 4; }});  // bad login
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.client.start());
  EXPECT_EQ(session.client.status(), mqtt::Status::connecting);
  ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(6), 10s));
  EXPECT_EQ(session.client.status(), mqtt::Status::connecting);
  EXPECT_EQ(session.client.connections(), 0u);
  const auto seen = broker.seen();
  // Each attempt is a pair, 4 then 3, with a pause of a second between attempts.
  EXPECT_EQ(levels({seen.begin(), seen.begin() + 6}), (std::vector<int>{4, 3, 4, 3, 4, 3}));
  EXPECT_LT(seconds(seen[1].opened - seen[0].opened), kAtOnce);
  EXPECT_GE(seconds(seen[2].opened - seen[1].opened), 0.9);
  EXPECT_LT(seconds(seen[2].opened - seen[1].opened), 2.0);
  EXPECT_EQ(session.publishAndWait("t", smallPayload), mqtt::errc::not_connected);
}

struct PingCase {
  const char* name;
  std::chrono::seconds keepAlive;
  std::chrono::seconds lateBy;  // how much later than due the PINGREQ and the loss may come
  std::chrono::seconds pingTimeout;
  // The client publishes this often meanwhile (0: never): a write clock kept fresh must not
  // hide a broker that has sent nothing since CONNACK.
  std::chrono::milliseconds publishEvery{0};
};

void PrintTo(const PingCase& c, std::ostream* os) {
  *os << c.name;
}

class UnansweredPing : public ::testing::TestWithParam<PingCase> {};

// The PINGREQ goes out once the clocks reach keepAlive, a broker that stops answering is
// dropped pingTimeout after it (with the real settings 10 to 15 s), and an isolated loss is
// followed at once by a new attempt.
TEST_P(UnansweredPing, DropsTheConnectionAndReconnectsAtOnce) {
  const auto& param = GetParam();
  FakeBroker broker({.answerPings = false});
  auto options = optionsFor(broker);
  options.keepAlive = param.keepAlive;
  options.pingTimeout = param.pingTimeout;
  Session session(options);
  ASSERT_TRUE(session.connect());
  boost::asio::steady_timer publisher(session.io);
  std::function<void()> publishNext = [&] {
    if (broker.seen()[0].closed) return;
    session.publish("t", smallPayload);
    publisher.expires_after(param.publishEvery);
    publisher.async_wait([&](boost::system::error_code error) {
      if (!error) publishNext();
    });
  };
  if (param.publishEvery.count() > 0) publishNext();

  const auto limit = param.keepAlive + param.lateBy + param.pingTimeout + 2 * param.lateBy + 5s;
  ASSERT_TRUE(runUntilSeen(
      session, broker,
      [](const auto& seen) { return seen.size() >= 2 && seen[0].closed.has_value(); }, limit));
  const auto seen = broker.seen();
  ASSERT_EQ(seen[0].pingreqs.size(), 1u);
  const double pingAfter = seconds(seen[0].pingreqs[0] - seen[0].opened);
  EXPECT_GE(pingAfter, param.keepAlive.count() - 0.1);
  EXPECT_LT(pingAfter, (param.keepAlive + param.lateBy).count() + 0.5);
  const double lossAfterPing = seconds(*seen[0].closed - seen[0].pingreqs[0]);
  EXPECT_GE(lossAfterPing, param.pingTimeout.count() - 0.1);
  EXPECT_LT(lossAfterPing, (param.pingTimeout + param.lateBy).count() + 0.5);
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), kAtOnce);
  EXPECT_TRUE(session.connected());
  if (param.publishEvery.count() > 0) {
    EXPECT_GT(seen[0].publishes, 5u);
  }
  publisher.cancel();
}

INSTANTIATE_TEST_SUITE_P(Timings, UnansweredPing,
                         ::testing::Values(PingCase{"Shortened", 2s, 1s, 2s},
                                           PingCase{"RealSettings", 30s, 5s, 10s},
                                           PingCase{"WhilePublishing", 2s, 1s, 2s, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPing, AnsweredPingsKeepTheConnection) {
  FakeBroker broker({});
  auto options = optionsFor(broker);
  options.keepAlive = 1s;
  options.pingTimeout = 2s;
  Session session(options);
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[0].pingreqs.size() >= 3; }, 10s));
  EXPECT_EQ(broker.seen().size(), 1u);
  EXPECT_EQ(session.client.status(), mqtt::Status::connected);
}

TEST(SessionPublish, StuckWriterTimesOutTheHandOffAndAFailedWriteIsReported) {
  FakeBroker broker({.readAfterConnack = false});
  auto options = optionsFor(broker);
  options.publishHandoffTimeout = 1s;
  Session session(options);
  ASSERT_TRUE(session.connect());

  auto stuck = session.publish("t", largePayload);
  runFor(session.io, 300ms);  // the writer takes it and cannot finish
  EXPECT_FALSE(stuck->has_value());

  // A publish behind it waits out the hand-off time-out, and only that publish fails.
  const auto start = SteadyClock::now();
  auto behind = session.publish("t", smallPayload);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return behind->has_value(); }, 5s));
  const double waited = seconds(SteadyClock::now() - start);
  EXPECT_EQ(*behind, mqtt::errc::publish_timeout);
  EXPECT_EQ(behind->value().message(), "publish was broken by timeout");
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.0);
  EXPECT_EQ(session.client.status(), mqtt::Status::connected);  // a hand-off time-out is no loss
  EXPECT_FALSE(stuck->has_value());

  // The broker goes away under the stuck write: that publish fails with the write's error
  // and the client reconnects by itself.
  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return stuck->has_value(); }, 5s));
  EXPECT_TRUE(stuck->value());
  EXPECT_NE(*stuck, mqtt::errc::publish_timeout);
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(session.client.connections(), 2u);
}

// Sends PINGRESP about every `period` unasked, as a broker would that answers pings it never
// read, until the connection is gone or the broker stops.
std::function<void(int, const testing_support::Send&)> pingrespsEvery(
    std::chrono::milliseconds period) {
  return [period](int connection, const testing_support::Send& send) {
    if (connection > 0) return;
    const std::uint8_t pingresp[] = {0xD0, 0x00};
    for (auto next = SteadyClock::now();; std::this_thread::sleep_for(50ms)) {
      if (SteadyClock::now() < next) continue;
      if (!send(pingresp)) return;
      next += period;
    }
  };
}

struct StoppedReadingCase {
  const char* name;
  std::chrono::seconds keepAlive, pingTimeout, writeTimeout;
  std::chrono::milliseconds pingrespPeriod;
  // The limit that ends the connection, from the large publish: the write time-out, or for a
  // PINGREQ stuck behind the write, keep-alive plus ping time-out.
  std::chrono::seconds limit;
  bool writeTimesOut;  // the large publish fails with publish_timeout
};

// How late after its limit the loss may come: the timer's own lateness and closing the stuck
// write, on a loaded machine.
constexpr double kLossMargin = 1.5;

void PrintTo(const StoppedReadingCase& c, std::ostream* os) {
  *os << c.name;
}

class StoppedReading : public ::testing::TestWithParam<StoppedReadingCase> {};

// A broker that accepts, never reads again, and sends PINGRESP all along: the PINGRESPs keep
// nothing alive. A write that cannot finish within writeTimeout is a loss, and so is a PINGREQ
// stuck behind it (it was never written, so no PINGRESP answers it); the client then
// connects anew at once.
TEST_P(StoppedReading, PingrespsDoNotKeepTheConnectionAndItIsReplaced) {
  const auto& param = GetParam();
  FakeBroker broker({.unasked = pingrespsEvery(param.pingrespPeriod),
                     .readAfterConnack = false,
                     .receiveBuffer = 4096});
  auto options = optionsFor(broker);
  options.keepAlive = param.keepAlive;
  options.pingTimeout = param.pingTimeout;
  options.writeTimeout = param.writeTimeout;
  Session session(options);
  ASSERT_TRUE(session.connect());

  const auto start = SteadyClock::now();
  auto stuck = session.publish("t", largePayload);
  // Encoding 32 MiB happens inside publish() and is no part of the write; under a sanitizer it
  // takes a good part of a second. The loss comes no earlier than the limit from the start,
  // and no later than the limit and its margin from the hand-over.
  const auto handedOver = SteadyClock::now();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.status() != mqtt::Status::connected; },
      param.limit + 5s));
  const auto lost = SteadyClock::now();
  EXPECT_GE(seconds(lost - start), param.limit.count() - 0.1);
  EXPECT_LT(seconds(lost - handedOver), param.limit.count() + kLossMargin);
  // Then a new connection, at once; on a loaded machine an attempt may take up to its
  // connect time-out.
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.connections() == 2; }, 15s));
  ASSERT_TRUE(stuck->has_value());
  EXPECT_TRUE(stuck->value());
  EXPECT_EQ(*stuck == mqtt::errc::publish_timeout, param.writeTimesOut) << stuck->value().message();
  EXPECT_EQ(session.client.status(), mqtt::Status::connected);
  EXPECT_EQ(broker.seen()[0].pingreqs.size(), 0u);  // it read nothing
}

INSTANTIATE_TEST_SUITE_P(
    Timings, StoppedReading,
    ::testing::Values(StoppedReadingCase{"WriteTimeout", 30s, 10s, 2s, 300ms, 2s, true},
                      // Due at 2 s, the PINGREQ waits behind the large write; 2 s on, that is a
                      // loss, however many PINGRESPs came meanwhile.
                      StoppedReadingCase{"UnwrittenPing", 2s, 2s, 60s, 300ms, 4s, false},
                      // The defaults, with a PINGRESP every 3 s: the write time-out ends it, before
                      // the PINGREQ due at 30 s could time out at 40 s.
                      StoppedReadingCase{"RealSettings", 30s, 10s, 30s, 3000ms, 30s, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker (or a node of a cluster, or a proxy in between) that has stopped reading while it
// still sends: the client's small writes all fit the socket buffers and its reads stay fresh,
// yet the PINGREQ goes out keepAlive after the CONNACK, finds no answer, and the loss comes
// pingTimeout later.
struct StillSendingCase {
  const char* name;
  std::chrono::seconds keepAlive, pingTimeout;
};

void PrintTo(const StillSendingCase& c, std::ostream* os) {
  *os << c.name;
}

class StoppedReadingStillSending : public ::testing::TestWithParam<StillSendingCase> {};

TEST_P(StoppedReadingStillSending, IsNoticedAtThePingTimeout) {
  const auto& param = GetParam();
  FakeBroker broker({.unasked =
                         [](int connection, const testing_support::Send& send) {
                           if (connection > 0) return;
                           const std::uint8_t publish[] = {0x30, 0x03, 0x00, 0x01, 't'};
                           while (send(publish)) std::this_thread::sleep_for(300ms);
                         },
                     .readAfterConnack = false});
  auto options = optionsFor(broker);
  options.keepAlive = param.keepAlive;
  options.pingTimeout = param.pingTimeout;
  std::vector<std::string> lossReasons;
  options.onEvent = [&](const mqtt::ConnectionEvent& e) {
    if (e.kind == mqtt::ConnectionEvent::Kind::lost) lossReasons.push_back(e.reason);
  };
  Session session(options);
  ASSERT_TRUE(session.connect());
  const auto start = SteadyClock::now();
  boost::asio::steady_timer publisher(session.io);
  std::function<void()> publishNext = [&] {
    session.publish("t", smallPayload);
    publisher.expires_after(300ms);
    publisher.async_wait([&](boost::system::error_code error) {
      if (!error) publishNext();
    });
  };
  publishNext();
  const auto limit = param.keepAlive + param.pingTimeout;
  ASSERT_TRUE(runUntil(
      session.io, [&] { return !lossReasons.empty(); }, limit + 5s));
  publisher.cancel();
  const double lostAfter = seconds(SteadyClock::now() - start);
  EXPECT_GE(lostAfter, limit.count() - 0.5);
  EXPECT_LT(lostAfter, limit.count() + kLossMargin);
  EXPECT_EQ(lossReasons.front(), "the broker did not answer the ping in time");
}

INSTANTIATE_TEST_SUITE_P(Timings, StoppedReadingStillSending,
                         ::testing::Values(StillSendingCase{"Shortened", 2s, 2s},
                                           StillSendingCase{"RealSettings", 30s, 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPublish, WhileReconnectingReturnsNotConnectedAtOnce) {
  // Accepts the first connection only; every later one is refused.
  FakeBroker broker(
      {.connackCode = [](int connection, int) -> std::uint8_t { return connection == 0 ? 0 : 3; }});
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(session.publishAndWait("t", smallPayload), std::error_code{});
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[0].publishes == 1; }, 2s));

  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.status() == mqtt::Status::reconnecting; }, 2s));
  // At once: the outcome is among the handlers ready to run, with no timer to wait for.
  for (int i = 0; i < 3; ++i) {
    auto outcome = session.publish("t", smallPayload);
    session.io.restart();
    session.io.poll();
    EXPECT_EQ(*outcome, mqtt::errc::not_connected);
  }
  EXPECT_EQ(session.client.status(), mqtt::Status::reconnecting);
  // Reconnection attempts go on after the loss: refused ones at 0, 1 s, then 2 s later.
  ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(3), 5s));
  const auto seen = broker.seen();
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), kAtOnce);
  EXPECT_GE(seconds(seen[2].opened - seen[1].opened), 0.9);
  EXPECT_EQ(levels(seen), (std::vector<int>{4, 4, 4}));  // no fall-back once connected
}

// A broker that stops reading, and a flood of every kind of publish behind the stuck write:
// what waits stays within the bounds, essential ones all keep their place, and every one that
// gave way says so.
TEST(SessionPublish, AFloodBehindAStuckWriteStaysWithinTheBounds) {
  FakeBroker broker({.readAfterConnack = false, .receiveBuffer = 4096});
  auto options = optionsFor(broker);
  options.maxQueuedPackets = 16;
  options.maxQueuedBytes = 4096;
  Session session(options);
  ASSERT_TRUE(session.connect());
  auto stuck = session.publish("t", largePayload);
  runFor(session.io, 200ms);  // the writer has taken it, and cannot finish

  std::vector<testing_support::Outcome> essential, latest, expendable;
  std::size_t mostPackets = 0, mostBytes = 0;
  for (int n = 0; n < 2000; ++n) {
    const std::string payload(100, 'x');
    switch (n % 4) {
      case 0:
        if (essential.size() < 10)
          essential.push_back(
              session.publish("alert", payload, false, mqtt::Importance::essential));
        break;
      case 1:
        latest.push_back(session.publish("config/" + std::to_string(n % 40), payload, true,
                                         mqtt::Importance::latest));
        break;
      default:
        expendable.push_back(session.publish("test", payload));
    }
    mostPackets = std::max(mostPackets, session.client.queuedPackets());
    mostBytes = std::max(mostBytes, session.client.queuedBytes());
  }
  session.io.restart();
  session.io.poll();
  EXPECT_LE(mostPackets, 16u);
  EXPECT_LE(mostBytes, 4096u);
  const auto count = [](const std::vector<testing_support::Outcome>& outcomes, mqtt::errc e) {
    return std::count_if(outcomes.begin(), outcomes.end(),
                         [e](const auto& o) { return o->has_value() && **o == e; });
  };
  for (const auto& outcome : essential) EXPECT_FALSE(outcome->has_value());
  // What waits at the end: the ten essential ones and six configs; every other config stood
  // aside for a newer one on its topic or gave way, and every test publish gave way.
  EXPECT_GT(count(latest, mqtt::errc::superseded), 0);
  EXPECT_EQ(count(latest, mqtt::errc::superseded) + count(latest, mqtt::errc::queue_full),
            std::ptrdiff_t(latest.size()) - 6);
  EXPECT_EQ(count(expendable, mqtt::errc::queue_full), std::ptrdiff_t(expendable.size()));
  EXPECT_EQ(session.client.queuedPackets(), 16u);
}

// An essential publish while a reconnection pause runs is worth an attempt at once: it goes
// out on the connection that attempt makes, or fails with not_connected when there is none.
// Either way the pause's own end, and the schedule after it, stay where they were.
TEST(SessionPublish, AnEssentialOneDuringAPauseMakesAnAttemptAtOnce) {
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "the attempt connects" : "the attempt is refused");
    // The first connection is accepted; the three attempts after its loss (at 0, 1 s and 3 s)
    // are refused, and so is every later one unless `accepted`.
    FakeBroker broker({.connackCode = [accepted](int connection, int) -> std::uint8_t {
      return connection == 0 || (accepted && connection >= 4) ? 0 : 3;
    }});
    Session session(optionsFor(broker));
    ASSERT_TRUE(session.connect());
    broker.dropAll();
    ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(4), 10s));
    runFor(session.io, 300ms);  // into the 4 s pause
    ASSERT_EQ(broker.seen().size(), 4u);

    const auto handedOver = SteadyClock::now();
    auto outcome = session.publish("alert", smallPayload, false, mqtt::Importance::essential);
    auto expendable = session.publish("test", smallPayload);  // waits for nothing
    ASSERT_TRUE(runUntil(
        session.io, [&] { return outcome->has_value(); }, 5s));
    EXPECT_EQ(*expendable, mqtt::errc::not_connected);
    const auto seen = broker.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_LT(seconds(seen[4].opened - handedOver), kAtOnce);
    if (accepted) {
      EXPECT_EQ(*outcome, std::error_code{});
      ASSERT_TRUE(runUntilSeen(
          session, broker, [](const auto& seen) { return seen[4].publishes == 1; }, 2s));
      EXPECT_EQ(broker.seen()[4].publishedTopics, std::vector<std::string>{"alert"});
      continue;
    }
    EXPECT_EQ(*outcome, mqtt::errc::not_connected);
    // The schedule's own attempt comes when the 4 s pause ends, not 8 s after the extra one.
    ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(6), 8s));
    const double pause = seconds(broker.seen()[5].opened - seen[3].opened);
    EXPECT_GE(pause, 3.9);
    EXPECT_LT(pause, 5.5);
  }
}

// Outcomes come later on the loop, never inside publish(), each exactly once (the fixture
// fails a second one); a topic too long to encode fails without reaching the broker.
TEST(SessionPublish, OutcomesArriveOnTheLoopAfterPublishReturns) {
  FakeBroker broker({});
  Session session(optionsFor(broker));
  auto early = session.publish("t", smallPayload);  // before start: down
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(*early, mqtt::errc::not_connected);

  const std::string longTopic(70000, 't');
  auto tooLarge = session.publish(longTopic, smallPayload);
  auto fine = session.publish("t", smallPayload);
  EXPECT_FALSE(tooLarge->has_value());
  EXPECT_FALSE(fine->has_value());
  ASSERT_TRUE(runUntil(
      session.io, [&] { return tooLarge->has_value() && fine->has_value(); }, 5s));
  EXPECT_EQ(*tooLarge, mqtt::errc::packet_too_large);
  EXPECT_EQ(*fine, std::error_code{});
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[0].publishes == 1; }, 2s));
  runFor(session.io, 200ms);
  EXPECT_EQ(broker.seen()[0].publishes, 1u);
}

// onConnected runs once per accepted connection, and what it publishes is written on it.
TEST(SessionConnected, OnConnectedRunsForEachConnectionAndItsPublishGoesOut) {
  FakeBroker broker({});
  auto options = optionsFor(broker);
  int calls = 0;
  mqtt::Session* client = nullptr;
  options.onConnected = [&] {
    ++calls;
    EXPECT_EQ(client->status(), mqtt::Status::connected);
    client->publish("status", smallPayload, true, mqtt::Importance::latest,
                    [](std::error_code ec) { EXPECT_FALSE(ec); });
  };
  Session session(options);
  client = &session.client;
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[0].publishes == 1; }, 2s));
  broker.dropAll();
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen.size() == 2 && seen[1].publishes == 1; },
      5s));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(session.client.connections(), 2u);
}

// The session reads the time from the clock it is given: a loss says how long the connection
// lasted on that clock, however little real time passed.
TEST(SessionClock, ALossTellsHowLongTheConnectionLastedOnTheSessionsClock) {
  FakeBroker broker({});
  testing_support::ManualClock clock;
  auto options = optionsFor(broker);
  options.clock = &clock;
  std::vector<mqtt::ConnectionEvent> events;
  options.onEvent = [&](const mqtt::ConnectionEvent& event) { events.push_back(event); };
  Session session(options);
  ASSERT_TRUE(session.connect());
  clock.advance(90min);
  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io,
      [&] { return !events.empty() && events.back().kind == mqtt::ConnectionEvent::Kind::lost; },
      2s));
  EXPECT_EQ(events.back().lasted, 90min);
  EXPECT_TRUE(events.back().endedByBroker);
}

// Destroyed with a write stuck, a publish waiting for the writer and timers running: no
// callback comes afterwards, and nothing of the session is left on the loop.
TEST(SessionLifetime, DestroyingTheSessionCancelsEverythingItStarted) {
  struct Case {
    const char* name;
    bool brokerUp;
  };
  for (const Case c : {Case{"connected, write stuck", true}, Case{"connecting", false}}) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({.readAfterConnack = false});
    auto options = optionsFor(broker);
    if (!c.brokerUp)
      options.server = "tcp://127.0.0.1:" + std::to_string(testing_support::freeTcpPort());
    int connectedCalls = 0;
    options.onConnected = [&] { ++connectedCalls; };
    boost::asio::io_context io;
    auto client = std::make_unique<mqtt::Session>(io.get_executor(), options);
    ASSERT_TRUE(client->start());
    int outcomes = 0;
    if (c.brokerUp) {
      ASSERT_TRUE(runUntil(
          io, [&] { return client->status() == mqtt::Status::connected; }, 5s));
      client->publish("t", largePayload, false, mqtt::Importance::expendable,
                      [&](std::error_code) { ++outcomes; });
      runFor(io, 200ms);
      client->publish("t", smallPayload, false, mqtt::Importance::expendable,
                      [&](std::error_code) { ++outcomes; });
      EXPECT_EQ(connectedCalls, 1);
    } else {
      runFor(io, 1500ms);  // a refused attempt, a pause, another
    }
    client->publish("t", smallPayload, false, mqtt::Importance::expendable,
                    [&](std::error_code) { ++outcomes; });
    client.reset();
    const auto start = SteadyClock::now();
    io.run();  // returns once no work is left
    EXPECT_LT(seconds(SteadyClock::now() - start), 1.0);
    EXPECT_EQ(outcomes, 0);
    EXPECT_EQ(connectedCalls, c.brokerUp ? 1 : 0);
  }
}

// The fixed header of a PUBLISH announcing `length` body bytes, none of which follow.
std::vector<std::uint8_t> announcement(std::size_t length) {
  std::vector<std::uint8_t> out{0x30};
  mqtt::appendRemainingLength(out, length);
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> kConnack = {0x20, 0x02, 0x00, 0x00};
constexpr std::size_t kHuge = 200u << 20;

// Sends `bytes` a few at a time with pauses, as a broker that trickles a packet would, until
// the connection is gone.
void trickle(const testing_support::Send& send, const std::vector<std::uint8_t>& bytes) {
  if (!send(bytes)) return;
  const std::uint8_t some[4] = {};
  for (int i = 0; i < 500 && send(some); ++i) std::this_thread::sleep_for(20ms);
}

struct OversizedCase {
  const char* name;
  Script script;  // misbehaves on connection 0 only
};

void PrintTo(const OversizedCase& c, std::ostream* os) {
  *os << c.name;
}

class OversizedPacket : public ::testing::TestWithParam<OversizedCase> {};

// An announced length above the bound is a loss at once, without waiting for the body, and
// the usual reconnection follows: at once, for an isolated loss.
TEST_P(OversizedPacket, EndsTheConnectionAtOnceAndTheClientReconnects) {
  FakeBroker broker(GetParam().script);
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(runUntilSeen(
      session, broker,
      [](const auto& seen) { return seen.size() >= 2 && seen[0].closed && seen[1].level != 0; },
      5s));
  const auto seen = broker.seen();
  EXPECT_LT(seconds(*seen[0].closed - seen[0].opened), 1.5);
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), kAtOnce);
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(session.client.connections(), 2u);
  EXPECT_EQ(session.publishAndWait("t", smallPayload), std::error_code{});
}

INSTANTIATE_TEST_SUITE_P(
    Announced, OversizedPacket,
    ::testing::Values(
        // The bytes after CONNACK in the same write are read as the connection's first.
        OversizedCase{"InTheSameWriteAsConnack",
                      {.connectReply =
                           [](int connection) {
                             if (connection > 0) return std::vector<std::uint8_t>{};
                             return concat(kConnack, announcement(kHuge));
                           }}},
        OversizedCase{"LaterAndTrickled",
                      {.unasked =
                           [](int connection, const testing_support::Send& send) {
                             if (connection > 0) return;
                             std::this_thread::sleep_for(200ms);
                             trickle(send, announcement(kHuge));
                           }}},
        OversizedCase{"JustAboveTheBound",
                      {.unasked =
                           [](int connection, const testing_support::Send& send) {
                             if (connection == 0)
                               trickle(send, announcement(mqtt::maxIncomingRemainingLength + 1));
                           }}}),
    [](const auto& info) { return std::string(info.param.name); });

// In place of CONNACK: the attempt fails at once rather than at its deadline, and, as for any
// first packet that is not a CONNACK, the 3.1 fall-back follows on a new connection.
TEST(SessionHostileBroker, OversizedAnswerToConnectFailsTheAttemptAtOnce) {
  FakeBroker broker({.connectReply = [](int connection) {
    if (connection > 0) return std::vector<std::uint8_t>{};
    return announcement(kHuge);
  }});
  Session session(optionsFor(broker));
  const auto start = SteadyClock::now();
  ASSERT_TRUE(session.connect());
  EXPECT_LT(seconds(SteadyClock::now() - start), 2.0);  // the deadline is 5 s
  EXPECT_EQ(levels(broker.seen()), (std::vector<int>{4, 3}));
  EXPECT_EQ(session.client.protocolLevel(), 3);
}

// Well-formed packets nobody asked for are read and ignored: the connection stays, publishing
// goes on, and only the oversized announcement at the end ends it.
TEST(SessionHostileBroker, FloodOfUnaskedPacketsIsIgnoredUntilAnOversizedOne) {
  std::atomic<bool> endFlood = false;
  FakeBroker broker({.unasked = [&](int connection, const testing_support::Send& send) {
    if (connection > 0) return;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 1000; ++i) {
      const auto publish = *mqtt::encodePublish("unasked", std::string(i % 300, '\0'), false);
      burst.insert(burst.end(), publish.begin(), publish.end());
      // PINGRESP, SUBACK, a second CONNACK
      burst.insert(burst.end(), {0xD0, 0x00, 0x90, 0x03, 0x00, 0x01, 0x00, 0x20, 0x02, 0x00, 0x00});
    }
    while (!endFlood && send(burst)) {
    }
    trickle(send, announcement(kHuge));
  }});
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.connect());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(session.publishAndWait("t", smallPayload), std::error_code{});
    runFor(session.io, 100ms);
  }
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[0].publishes == 10; }, 5s));
  EXPECT_EQ(session.client.status(), mqtt::Status::connected);
  EXPECT_FALSE(broker.seen()[0].closed);

  endFlood = true;
  ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(2), 5s));
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(session.client.connections(), 2u);
}

// Each packet from the broker is checked against its kind's rules before its handler runs: one
// that breaks them, or of a kind a client never receives, ends the connection with a reason
// that names it. Well-formed packets nobody asked for come first in the same write and pass,
// so the reason is the last packet's.
TEST(SessionHostileBroker, AMalformedOrMisdirectedPacketEndsTheConnectionWithItsReason) {
  const std::vector<std::uint8_t> wellFormed = {
      0x20, 0x02, 0x00, 0x00,                    // a second CONNACK
      0x40, 0x02, 0x00, 0x01,                    // PUBACK
      0x50, 0x02, 0x00, 0x01,                    // PUBREC
      0x62, 0x02, 0x00, 0x01,                    // PUBREL, whose flags are 2
      0x70, 0x02, 0x00, 0x01,                    // PUBCOMP
      0xB0, 0x02, 0x00, 0x01,                    // UNSUBACK
      0x90, 0x03, 0x00, 0x07, 0x00,              // SUBACK for no SUBSCRIBE
      0x3B, 0x05, 0x00, 0x01, 't',  0x00, 0x01,  // PUBLISH: duplicate, QoS 1, retained
      0x30, 0x02, 0x00, 0x00,                    // PUBLISH: empty topic, empty payload
      0xD0, 0x00,                                // PINGRESP for no PINGREQ
  };
  const std::string never = ", which a client never receives";
  const struct {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::string reason;
  } cases[] = {
      {"PINGRESP with a body", {0xD0, 0x01, 0x00}, "the broker sent a malformed PINGRESP"},
      {"PINGRESP with flags", {0xD1, 0x00}, "the broker sent a malformed PINGRESP"},
      {"CONNACK too long", {0x20, 0x03, 0x00, 0x00, 0x00}, "the broker sent a malformed CONNACK"},
      {"CONNACK with flags", {0x22, 0x02, 0x00, 0x00}, "the broker sent a malformed CONNACK"},
      {"SUBACK without a return code",
       {0x90, 0x02, 0x00, 0x01},
       "the broker sent a malformed SUBACK"},
      {"SUBACK with flags", {0x92, 0x03, 0x00, 0x01, 0x00}, "the broker sent a malformed SUBACK"},
      {"PUBACK too long", {0x40, 0x03, 0x00, 0x01, 0x00}, "the broker sent a malformed PUBACK"},
      {"PUBREL without its flags", {0x60, 0x02, 0x00, 0x01}, "the broker sent a malformed PUBREL"},
      {"UNSUBACK too short", {0xB0, 0x01, 0x00}, "the broker sent a malformed UNSUBACK"},
      {"PUBLISH at QoS 3",
       {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01},
       "the broker sent a malformed PUBLISH"},
      {"PUBLISH duplicate at QoS 0",
       {0x38, 0x03, 0x00, 0x01, 't'},
       "the broker sent a malformed PUBLISH"},
      {"PUBLISH without a topic length", {0x30, 0x01, 0x00}, "the broker sent a malformed PUBLISH"},
      {"PUBLISH topic longer than the packet",
       {0x30, 0x03, 0x00, 0x09, 'a'},
       "the broker sent a malformed PUBLISH"},
      {"PUBLISH at QoS 1 without a packet identifier",
       {0x32, 0x03, 0x00, 0x01, 't'},
       "the broker sent a malformed PUBLISH"},
      {"CONNECT", {0x10, 0x00}, "the broker sent a CONNECT" + never},
      {"SUBSCRIBE", {0x82, 0x00}, "the broker sent a SUBSCRIBE" + never},
      {"UNSUBSCRIBE", {0xA2, 0x00}, "the broker sent an UNSUBSCRIBE" + never},
      {"PINGREQ", {0xC0, 0x00}, "the broker sent a PINGREQ" + never},
      {"DISCONNECT", {0xE0, 0x00}, "the broker sent a DISCONNECT" + never},
      // Reserved types are refused as the bytes are cut into packets.
      {"reserved type 0", {0x00, 0x00}, "the broker sent a malformed or unexpected packet"},
      {"reserved type 15", {0xF0, 0x00}, "the broker sent a malformed or unexpected packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({.unasked = [&](int connection, const testing_support::Send& send) {
      if (connection == 0) send(concat(wellFormed, c.packet));
    }});
    std::vector<mqtt::ConnectionEvent> events;
    auto options = optionsFor(broker);
    options.onEvent = [&](const mqtt::ConnectionEvent& event) { events.push_back(event); };
    Session session(std::move(options));
    ASSERT_TRUE(session.client.start());
    const auto lost = [&] {
      return std::find_if(events.begin(), events.end(), [](const mqtt::ConnectionEvent& e) {
        return e.kind == mqtt::ConnectionEvent::Kind::lost;
      });
    };
    ASSERT_TRUE(runUntil(
        session.io, [&] { return lost() != events.end(); }, 5s));
    EXPECT_EQ(events.front().kind, mqtt::ConnectionEvent::Kind::connected);
    EXPECT_EQ(lost()->reason, c.reason);
    EXPECT_FALSE(lost()->endedByBroker);
  }
}

// A CONNECT over 127 bytes takes two length bytes, and goes out whole.
TEST(SessionConnect, ALongClientIDGoesOutWhole) {
  FakeBroker broker({});
  auto options = optionsFor(broker);
  options.clientID = std::string(200, 'c');
  Session session(options);
  ASSERT_TRUE(session.connect());
  const auto connect = broker.seen()[0].connect;
  // Protocol name, level, flags and keep-alive take 10 bytes, the client ID 2 + 200.
  ASSERT_EQ(connect.size(), 1u + 2 + 212);
  EXPECT_EQ(std::vector<std::uint8_t>(connect.begin(), connect.begin() + 3),
            (std::vector<std::uint8_t>{0x10, 0xD4, 0x01}));  // 212 = 0x54 + 1 * 128
  EXPECT_EQ(std::string(connect.end() - 200, connect.end()), options.clientID);
  EXPECT_EQ(connect, *mqtt::encodeConnect({.level = 4, .clientID = options.clientID}));
}

}  // namespace

namespace {

// Subscribed when asked, once a connection; only the topics asked for are delivered, with
// their retained flag, and a refusal is told per topic while publishing goes on.
TEST(SessionSubscriptions, DeliveredOnTheirTopicsOnlyAndRefusalsTold) {
  for (const std::uint8_t code : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
    SCOPED_TRACE(int(code));
    FakeBroker broker({.unasked =
                           [](int, const testing_support::Send& send) {
                             for (const auto& [topic, retain] :
                                  std::vector<std::pair<std::string, bool>>{
                                      {"other", false}, {"cmd/b", true}, {"cmd/a", false}}) {
                               send(*mqtt::encodePublish(topic, topic, retain));
                             }
                           },
                       .subackCode = code});
    std::vector<mqtt::Message> received;
    std::vector<std::string> refused;
    mqtt::Options options = optionsFor(broker);
    options.subscriptions = {"cmd/a", "cmd/b"};
    options.onMessage = [&](const mqtt::Message& message) { received.push_back(message); };
    options.onSubscriptionRefused = [&](const std::string& topic) { refused.push_back(topic); };
    Session session(std::move(options));
    ASSERT_TRUE(session.connect());
    session.client.subscribe();
    session.client.subscribe();  // once per connection
    ASSERT_TRUE(runUntil(
        session.io, [&] { return received.size() == 2; }, 5s));
    ASSERT_TRUE(runUntilSeen(
        session, broker, [](const auto& seen) { return seen[0].subscribed.size() == 2; }, 5s));
    EXPECT_EQ(broker.seen()[0].subscribed, (std::vector<std::string>{"cmd/a", "cmd/b"}));
    EXPECT_EQ(received[0].topic, "cmd/b");
    EXPECT_TRUE(received[0].retained);
    EXPECT_EQ(received[1].topic, "cmd/a");
    EXPECT_EQ(received[1].payload, "cmd/a");
    EXPECT_FALSE(received[1].retained);
    EXPECT_EQ(session.publishAndWait("t", smallPayload), std::error_code{});
    if (code == 0x80) {
      // The SUBACK and the unasked messages come from two threads of the broker, in no set
      // order: the refusal is told when its SUBACK arrives.
      ASSERT_TRUE(runUntil(
          session.io, [&] { return refused.size() >= 2; }, 5s));
      EXPECT_EQ(refused, (std::vector<std::string>{"cmd/a", "cmd/b"}));
    } else {
      EXPECT_TRUE(refused.empty());
    }
  }
}

// Without subscriptions the client never subscribes, on the first connection or a later one.
TEST(SessionSubscriptions, NoneAskedNoneSent) {
  FakeBroker broker({.subackCode = 0});
  Session session(optionsFor(broker));
  ASSERT_TRUE(session.connect());
  session.client.subscribe();
  broker.dropAll();
  ASSERT_TRUE(runUntilSeen(session, broker, connectionsOpened(2), 5s));
  ASSERT_TRUE(session.connected());
  session.client.subscribe();
  EXPECT_EQ(session.publishAndWait("t", smallPayload), std::error_code{});
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& seen) { return seen[1].publishes == 1; }, 5s));
  for (const auto& seen : broker.seen()) EXPECT_TRUE(seen.subscribed.empty());
}

}  // namespace
