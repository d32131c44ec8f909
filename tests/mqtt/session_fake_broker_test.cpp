// The session against a scripted broker: the 3.1 fall-back, unanswered pings, a writer that
// cannot get rid of its bytes, publishing while the connection is down, and a broker that
// sends what nobody asked for or announces a packet too large to hold.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "mqtt/client.h"
#include "mqtt/errors.h"
#include "mqtt/packets.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using mqtt_testing::FakeBroker;
using mqtt_testing::Script;
using mqtt_testing::Seen;
using mqtt_testing::SteadyClock;
using testing_support::eventually;

mqtt::Options optionsFor(const FakeBroker& broker) {
  mqtt::Options options;
  options.server = "tcp://127.0.0.1:" + std::to_string(broker.port());
  options.clientId = "session-test";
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

bool connectedAgain(const mqtt::Client& client) {
  return eventually([&] { return client.status() == mqtt::Status::connected; }, 5000ms);
}

const std::vector<std::uint8_t> smallPayload = {'h', 'i'};

TEST(SessionFallback, RefusedLevel4IsRetriedAtLevel3WhichThenSticks) {
  FakeBroker broker({.connackCode = [](int, int level) -> std::uint8_t {
    return level == 4 ? 1 : 0;  // unacceptable protocol version
  }});
  mqtt::Client client(optionsFor(broker));
  ASSERT_FALSE(client.connect());
  EXPECT_EQ(client.protocolLevel(), 3);
  EXPECT_EQ(client.status(), mqtt::Status::connected);
  ASSERT_EQ(levels(broker.seen()), (std::vector<int>{4, 3}));
  const auto connect = broker.seen()[1].connect;
  EXPECT_EQ(std::string(connect.begin() + 4, connect.begin() + 10), "MQIsdp");

  // After a loss the accepted level is used straight away, without trying 4 first.
  broker.dropAll();
  ASSERT_TRUE(
      broker.waitFor([](const auto& seen) { return seen.size() == 3 && seen[2].level != 0; }, 5s));
  EXPECT_TRUE(connectedAgain(client));
  EXPECT_EQ(levels(broker.seen()), (std::vector<int>{4, 3, 3}));
}

TEST(SessionFallback, RefusalAtBothLevelsKeepsTryingAboutOnceASecond) {
  FakeBroker broker({.connackCode = [](int, int) -> std::uint8_t { return 4; }});  // bad login
  std::future<std::error_code> connecting;  // outlives the client, whose end releases it
  mqtt::Client client(optionsFor(broker));
  connecting = std::async(std::launch::async, [&] { return client.connect(); });
  // A connection counts once its CONNECT has been read: an accepted one has no level yet.
  ASSERT_TRUE(
      broker.waitFor([](const auto& seen) { return seen.size() >= 6 && seen[5].level != 0; }, 10s));
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(client.status(), mqtt::Status::connecting);
  const auto seen = broker.seen();
  // Each attempt is a pair, 4 then 3, with a pause of a second between attempts.
  EXPECT_EQ(levels({seen.begin(), seen.begin() + 6}), (std::vector<int>{4, 3, 4, 3, 4, 3}));
  EXPECT_LT(seconds(seen[1].opened - seen[0].opened), 0.5);
  EXPECT_GE(seconds(seen[2].opened - seen[1].opened), 0.9);
  EXPECT_LT(seconds(seen[2].opened - seen[1].opened), 2.0);
  EXPECT_EQ(client.publish("t", smallPayload), mqtt::errc::not_connected);
}

struct PingCase {
  const char* name;
  std::chrono::seconds keepAlive;
  std::chrono::seconds lateBy;  // how much later than due the PINGREQ and the loss may come
  std::chrono::seconds pingTimeout;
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
  mqtt::Client client(options);
  ASSERT_FALSE(client.connect());

  const auto limit = param.keepAlive + param.lateBy + param.pingTimeout + 2 * param.lateBy + 5s;
  ASSERT_TRUE(broker.waitFor(
      [](const auto& seen) { return seen.size() >= 2 && seen[0].closed.has_value(); }, limit));
  const auto seen = broker.seen();
  ASSERT_EQ(seen[0].pingreqs.size(), 1u);
  const double pingAfter = seconds(seen[0].pingreqs[0] - seen[0].opened);
  EXPECT_GE(pingAfter, param.keepAlive.count() - 0.1);
  EXPECT_LT(pingAfter, (param.keepAlive + param.lateBy).count() + 0.5);
  const double lossAfterPing = seconds(*seen[0].closed - seen[0].pingreqs[0]);
  EXPECT_GE(lossAfterPing, param.pingTimeout.count() - 0.1);
  EXPECT_LT(lossAfterPing, (param.pingTimeout + param.lateBy).count() + 0.5);
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), 0.5);
  EXPECT_TRUE(connectedAgain(client));
}

INSTANTIATE_TEST_SUITE_P(Timings, UnansweredPing,
                         ::testing::Values(PingCase{"Shortened", 2s, 1s, 2s},
                                           PingCase{"RealSettings", 30s, 5s, 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPing, AnsweredPingsKeepTheConnection) {
  FakeBroker broker({});
  auto options = optionsFor(broker);
  options.keepAlive = 1s;
  options.pingTimeout = 2s;
  mqtt::Client client(options);
  ASSERT_FALSE(client.connect());
  ASSERT_TRUE(broker.waitFor([](const auto& seen) { return seen[0].pingreqs.size() >= 3; }, 10s));
  EXPECT_EQ(broker.seen().size(), 1u);
  EXPECT_EQ(client.status(), mqtt::Status::connected);
}

TEST(SessionPublish, StuckWriterTimesOutTheHandOffAndAFailedWriteIsReported) {
  FakeBroker broker({.readAfterConnack = false});
  auto options = optionsFor(broker);
  options.publishHandoffTimeout = 1s;
  mqtt::Client client(options);
  ASSERT_FALSE(client.connect());

  // More than the socket buffers of both ends hold: this write cannot finish.
  const std::vector<std::uint8_t> large(32 << 20, 'x');
  auto stuck = std::async(std::launch::async, [&] { return client.publish("t", large); });
  EXPECT_EQ(stuck.wait_for(500ms), std::future_status::timeout);

  // Small publishes go through until the large one has reached the writer; the first one
  // after that waits out the hand-off time-out.
  std::error_code result;
  double waited = 0;
  for (int i = 0; i < 50 && !result; ++i) {
    const auto start = SteadyClock::now();
    result = client.publish("t", smallPayload);
    waited = seconds(SteadyClock::now() - start);
    if (!result) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(result, mqtt::errc::publish_timeout);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.0);
  EXPECT_EQ(client.status(), mqtt::Status::connected);  // a time-out alone is no loss

  // The broker goes away under the stuck write: that publish fails with the write's error
  // and the client reconnects by itself.
  broker.dropAll();
  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  const std::error_code writeError = stuck.get();
  EXPECT_TRUE(writeError);
  EXPECT_NE(writeError, mqtt::errc::publish_timeout);
  EXPECT_TRUE(connectedAgain(client));
}

TEST(SessionPublish, WhileReconnectingReturnsNotConnectedAtOnce) {
  // Accepts the first connection only; every later one is refused.
  FakeBroker broker(
      {.connackCode = [](int connection, int) -> std::uint8_t { return connection == 0 ? 0 : 3; }});
  mqtt::Client client(optionsFor(broker));
  ASSERT_FALSE(client.connect());
  EXPECT_FALSE(client.publish("t", smallPayload));
  ASSERT_TRUE(broker.waitFor([](const auto& seen) { return seen[0].publishes == 1; }, 2s));

  broker.dropAll();
  ASSERT_TRUE(eventually([&] { return client.status() == mqtt::Status::reconnecting; }, 2000ms));
  for (int i = 0; i < 3; ++i) {
    const auto start = SteadyClock::now();
    EXPECT_EQ(client.publish("t", smallPayload), mqtt::errc::not_connected);
    EXPECT_LT(seconds(SteadyClock::now() - start), 0.05);
  }
  EXPECT_EQ(client.status(), mqtt::Status::reconnecting);
  // Reconnection attempts go on after the loss: refused ones at 0, 1 s, then 2 s later.
  ASSERT_TRUE(
      broker.waitFor([](const auto& seen) { return seen.size() >= 3 && seen[2].level != 0; }, 5s));
  const auto seen = broker.seen();
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), 0.5);
  EXPECT_GE(seconds(seen[2].opened - seen[1].opened), 0.9);
  EXPECT_EQ(levels(seen), (std::vector<int>{4, 4, 4}));  // no fall-back once connected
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
void trickle(const mqtt_testing::Send& send, const std::vector<std::uint8_t>& bytes) {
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
  mqtt::Client client(optionsFor(broker));
  ASSERT_FALSE(client.connect());
  ASSERT_TRUE(broker.waitFor(
      [](const auto& seen) { return seen.size() >= 2 && seen[0].closed && seen[1].level != 0; },
      5s));
  const auto seen = broker.seen();
  EXPECT_LT(seconds(*seen[0].closed - seen[0].opened), 1.5);
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), 0.5);
  EXPECT_TRUE(connectedAgain(client));
  EXPECT_EQ(client.connections(), 2u);
  EXPECT_FALSE(client.publish("t", smallPayload));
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
                           [](int connection, const mqtt_testing::Send& send) {
                             if (connection > 0) return;
                             std::this_thread::sleep_for(200ms);
                             trickle(send, announcement(kHuge));
                           }}},
        OversizedCase{"JustAboveTheBound",
                      {.unasked =
                           [](int connection, const mqtt_testing::Send& send) {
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
  mqtt::Client client(optionsFor(broker));
  const auto start = SteadyClock::now();
  ASSERT_FALSE(client.connect());
  EXPECT_LT(seconds(SteadyClock::now() - start), 2.0);  // the deadline is 5 s
  EXPECT_EQ(levels(broker.seen()), (std::vector<int>{4, 3}));
  EXPECT_EQ(client.protocolLevel(), 3);
}

// Well-formed packets nobody asked for are read and ignored: the connection stays, publishing
// goes on, and only the oversized announcement at the end ends it.
TEST(SessionHostileBroker, FloodOfUnaskedPacketsIsIgnoredUntilAnOversizedOne) {
  std::atomic<bool> endFlood = false;
  FakeBroker broker({.unasked = [&](int connection, const mqtt_testing::Send& send) {
    if (connection > 0) return;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 1000; ++i) {
      const auto publish =
          *mqtt::encodePublish("unasked", std::vector<std::uint8_t>(i % 300), false);
      burst.insert(burst.end(), publish.begin(), publish.end());
      burst.insert(burst.end(), {0xD0, 0x00, 0x90, 0x03, 0x00, 0x01, 0x00});  // PINGRESP, SUBACK
    }
    while (!endFlood && send(burst)) {
    }
    trickle(send, announcement(kHuge));
  }});
  mqtt::Client client(optionsFor(broker));
  ASSERT_FALSE(client.connect());
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(client.publish("t", smallPayload));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(broker.waitFor([](const auto& seen) { return seen[0].publishes == 10; }, 5s));
  EXPECT_EQ(client.status(), mqtt::Status::connected);
  EXPECT_FALSE(broker.seen()[0].closed);

  endFlood = true;
  ASSERT_TRUE(
      broker.waitFor([](const auto& seen) { return seen.size() >= 2 && seen[1].level != 0; }, 5s));
  EXPECT_TRUE(connectedAgain(client));
  EXPECT_EQ(client.connections(), 2u);
}

}  // namespace
