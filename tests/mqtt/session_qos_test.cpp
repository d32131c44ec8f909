// Publishing at QoS 1: the outcome waits for the broker's PUBACK, a PUBACK that does not come
// is a loss, and what no broker acknowledged is kept and sent again first on the next
// connection, until it is acknowledged, stood in for, or given up. Also an essential publish
// made while a connection is being lost, at QoS 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/errors.h"
#include "mqtt/session.h"
#include "session_fixture.h"
#include "support/fake_broker.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeBroker;
using testing_support::Outcome;
using testing_support::runFor;
using testing_support::runUntil;
using testing_support::Seen;
using testing_support::Session;
using testing_support::SteadyClock;

mqtt::Options optionsFor(int port, std::function<void(mqtt::Options&)> adjust = {}) {
  mqtt::Options options;
  options.server = "tcp://127.0.0.1:" + std::to_string(port);
  options.clientID = "qos-test";
  options.environment = [](const std::string&) { return std::nullopt; };  // no proxies
  if (adjust) adjust(options);
  return options;
}

Outcome publishAt(Session& session, const std::string& topic, const std::string& payload,
                  mqtt::QoS qos, mqtt::Importance importance = mqtt::Importance::essential) {
  auto outcome = std::make_shared<std::optional<std::error_code>>();
  session.client.publish(
      topic, payload, false, importance,
      [outcome](std::error_code ec) {
        if (outcome->has_value()) throw std::logic_error("a publish completed twice");
        *outcome = ec;
      },
      qos);
  return outcome;
}

bool runUntilSeen(Session& session, const FakeBroker& broker,
                  const std::function<bool(const std::vector<Seen>&)>& predicate,
                  std::chrono::milliseconds timeout) {
  return runUntil(
      session.io, [&] { return predicate(broker.seen()); }, timeout);
}

constexpr std::uint8_t kDup = 0x08;

// Through a real broker: the PUBLISH is QoS 1 and the outcome is the PUBACK.
TEST(SessionQos, TheBrokerConfirmsAndTheSubscriberGetsIt) {
  testing_support::Mosquitto broker;
  testing_support::Subscriber subscriber(broker.port(), "/kel/alert");
  Session session(optionsFor(broker.port()));
  ASSERT_TRUE(session.connect());
  auto outcome = publishAt(session, "/kel/alert", "{\"level\":\"error\"}", mqtt::QoS::atLeastOnce);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return outcome->has_value(); }, 5s));
  EXPECT_EQ(*outcome, std::error_code{});
  ASSERT_TRUE(subscriber.waitForMessages(1, 5000ms));
  EXPECT_NE(broker.log().find("PUBLISH from qos-test (d0, q1, r0"), std::string::npos)
      << broker.log();
}

// The first connection never acknowledges: its loss comes acknowledgeTimeout after the write,
// and the next connection gets the same publish first, marked as a duplicate, before what
// onConnected sends; its PUBACK ends the publish.
TEST(SessionQos, AMissingPubackIsALossAndThePublishGoesOutAgainFirst) {
  FakeBroker broker({.acknowledge = [](int connection) { return connection > 0; }});
  std::vector<std::string> losses;
  Session* self = nullptr;
  Session session(optionsFor(broker.port(), [&](mqtt::Options& o) {
    o.acknowledgeTimeout = 1s;
    o.onEvent = [&](const mqtt::ConnectionEvent& e) {
      if (e.kind == mqtt::ConnectionEvent::Kind::lost) losses.push_back(e.reason);
    };
    o.onConnected = [&] {
      if (self && self->client.connections() > 1) self->publish("status", "online");
    };
  }));
  self = &session;
  ASSERT_TRUE(session.connect());
  const auto handedOver = SteadyClock::now();
  auto outcome = publishAt(session, "alert", "one", mqtt::QoS::atLeastOnce);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return outcome->has_value(); }, 10s));
  EXPECT_EQ(*outcome, std::error_code{});
  ASSERT_EQ(losses, std::vector<std::string>{"the broker did not acknowledge a message in time"});
  const double lostAfter =
      std::chrono::duration<double>(*broker.seen()[0].closed - handedOver).count();
  EXPECT_GE(lostAfter, 0.9);
  EXPECT_LT(lostAfter, 2.5);
  const auto seen = broker.seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].publishHeaders, std::vector<std::uint8_t>{0x32});
  ASSERT_GE(seen[1].publishes, 1u);
  EXPECT_EQ(seen[1].publishedTopics.front(), "alert");
  EXPECT_EQ(seen[1].publishHeaders.front(), 0x32 | kDup);
  EXPECT_EQ(seen[1].publishedPayloads.front(), "one");
}

// A broker that takes alerts and never acknowledges them: each unacknowledged one is told when
// the next on its topic comes, or when the give-up time passes; a test alert, of lesser
// importance, stands in for no real one.
TEST(SessionQos, WhatNoBrokerAcknowledgedIsToldWhenTheNextComesOrInTime) {
  FakeBroker broker({});
  Session session(optionsFor(broker.port(), [](mqtt::Options& o) {
    o.acknowledgeTimeout = 60s;
    o.giveUpUnacknowledged = 2s;
  }));
  ASSERT_TRUE(session.connect());
  auto first = publishAt(session, "alert", "1", mqtt::QoS::atLeastOnce);
  auto test =
      publishAt(session, "alert", "test", mqtt::QoS::atLeastOnce, mqtt::Importance::expendable);
  runFor(session.io, 300ms);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(test->has_value());
  auto second = publishAt(session, "alert", "2", mqtt::QoS::atLeastOnce);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return first->has_value() && test->has_value(); }, 2s));
  EXPECT_EQ(*first, mqtt::errc::not_acknowledged);
  EXPECT_EQ(*test, mqtt::errc::not_acknowledged);
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(runUntil(
      session.io, [&] { return second->has_value(); }, 5s));
  EXPECT_EQ(*second, mqtt::errc::not_acknowledged);
  EXPECT_EQ(session.client.connections(), 1u);
}

// While no broker can be reached, an essential QoS 1 publish is kept through the attempts that
// fail, and goes out on the first connection there is.
TEST(SessionQos, KeptThroughFailedAttemptsUntilAConnectionTakesIt) {
  // Connection 0 is accepted, the attempts of 1 and 2 refused, and later ones accepted.
  FakeBroker broker({.connackCode = [](int connection, int) -> std::uint8_t {
                       return connection == 0 || connection >= 3 ? 0 : 3;
                     },
                     .acknowledge = [](int) { return true; }});
  Session session(optionsFor(broker.port()));
  ASSERT_TRUE(session.connect());
  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.status() == mqtt::Status::reconnecting; }, 5s));
  auto outcome = publishAt(session, "alert", "kept", mqtt::QoS::atLeastOnce);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return outcome->has_value(); }, 15s));
  EXPECT_EQ(*outcome, std::error_code{});
  const auto seen = broker.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().publishedTopics, std::vector<std::string>{"alert"});
}

// At QoS 0: an essential publish made while the lost connection's tasks are still ending
// waits for the next connection, whose attempt it makes at once, though the schedule would
// pause after a second loss in a row.
TEST(SessionPublish, AnEssentialOneWhileDisconnectingGoesOutOnTheNextConnection) {
  FakeBroker broker({});
  Session session(optionsFor(broker.port()));
  ASSERT_TRUE(session.connect());
  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io,
      [&] {
        return session.client.connections() == 2 &&
               session.client.status() == mqtt::Status::connected;
      },
      5s));
  broker.dropAll();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.status() == mqtt::Status::disconnecting; }, 5s));
  const auto handedOver = SteadyClock::now();
  auto outcome = publishAt(session, "alert", "now", mqtt::QoS::atMostOnce);
  ASSERT_TRUE(runUntil(
      session.io, [&] { return outcome->has_value(); }, 5s));
  EXPECT_EQ(*outcome, std::error_code{});
  const auto seen = broker.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(std::chrono::duration<double>(seen[2].opened - handedOver).count(), 0.9);
  ASSERT_TRUE(runUntilSeen(
      session, broker, [](const auto& s) { return s[2].publishes == 1; }, 2s));
  EXPECT_EQ(broker.seen()[2].publishedTopics, std::vector<std::string>{"alert"});
}

}  // namespace
