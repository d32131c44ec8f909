// The session against a real mosquitto: what arrives, a broker that is down at start, a
// broker restart while connected, the will, and the threads a connection costs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "mqtt/errors.h"
#include "mqtt/session.h"
#include "session_fixture.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Mosquitto;
using testing_support::runUntil;
using testing_support::Session;
using testing_support::Subscriber;
using SteadyClock = std::chrono::steady_clock;

mqtt::Options optionsFor(const std::string& server, const std::string& clientID) {
  mqtt::Options options;
  options.server = server;
  options.clientID = clientID;
  options.environment = [](const std::string&) { return std::nullopt; };  // no proxies
  return options;
}

std::string tcpUrl(const Mosquitto& broker) {
  return "tcp://127.0.0.1:" + std::to_string(broker.port());
}

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(SessionBroker, PublishArrivesExactlyAtQos0NotRetained) {
  Mosquitto broker;
  Subscriber subscriber(broker.port(), "/kel/alert");
  Session session(optionsFor(tcpUrl(broker), "session-exact"));
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(session.client.protocolLevel(), 4);
  // Bytes a text-minded client might mangle: quotes, markup characters, non-ASCII.
  const std::string payload = "{\"level\":\"error\",\"msg\":\"caf\xC3\xA9 <&>\"}";
  ASSERT_EQ(session.publishAndWait("/kel/alert", payload), std::error_code{});
  ASSERT_TRUE(subscriber.waitForMessages(1, 5000ms));
  EXPECT_EQ(subscriber.messages(), (std::vector<std::string>{"/kel/alert " + payload}));
  const std::string log = broker.log();
  EXPECT_NE(log.find("as session-exact (p2, c1, k30"), std::string::npos) << log;
  EXPECT_NE(log.find("PUBLISH from session-exact (d0, q0, r0"), std::string::npos) << log;
}

TEST(SessionBroker, UrlUserInformationWinsOverTheOptions) {
  Mosquitto broker({.users = {{"alice", "secret"}}});
  auto options = optionsFor("tcp://alice:secret@127.0.0.1:" + std::to_string(broker.port()),
                            "session-credentials");
  options.username = "mallory";
  options.password = "wrong";
  Session session(options);
  EXPECT_TRUE(session.connect());
}

// While the broker is down the loop stays free: a timer on it keeps its pace, and the
// client connects about a second after the broker comes up.
TEST(SessionBroker, BrokerDownAtStartConnectsAboutASecondAfterItComesUp) {
  Mosquitto broker;
  broker.stop();
  Session session(optionsFor(tcpUrl(broker), "session-late"));
  ASSERT_TRUE(session.client.start());
  int ticks = 0;
  boost::asio::steady_timer timer(session.io);
  std::function<void()> tick = [&] {
    timer.expires_after(100ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      tick();
    });
  };
  tick();
  testing_support::runFor(session.io, 2500ms);
  EXPECT_EQ(session.client.status(), mqtt::Status::connecting);
  EXPECT_GE(ticks, 20);

  const auto up = SteadyClock::now();
  broker.start();
  ASSERT_TRUE(session.connected(5s));
  EXPECT_LT(seconds(SteadyClock::now() - up), 2.5);
  timer.cancel();
}

TEST(SessionBroker, RestartMidRunReconnectsByItselfAndPublishesAgain) {
  Mosquitto broker;
  Session session(optionsFor(tcpUrl(broker), "session-restart"));
  ASSERT_TRUE(session.connect());
  EXPECT_EQ(session.client.connections(), 1u);

  broker.stop();
  ASSERT_TRUE(runUntil(
      session.io, [&] { return session.client.status() == mqtt::Status::reconnecting; }, 3s));
  EXPECT_EQ(session.publishAndWait("/kel/alert", "lost"), mqtt::errc::not_connected);

  broker.start();
  // The attempts after the loss come at 0, 1 s and 2 s later: back within a few seconds.
  ASSERT_TRUE(session.connected(6s));
  EXPECT_EQ(session.client.connections(), 2u);
  Subscriber subscriber(broker.port(), "/kel/alert");
  ASSERT_EQ(session.publishAndWait("/kel/alert", "back"), std::error_code{});
  ASSERT_TRUE(subscriber.waitForMessages(1, 5000ms));
  EXPECT_EQ(subscriber.messages(), (std::vector<std::string>{"/kel/alert back"}));
}

TEST(SessionBroker, WillIsPublishedRetainedWhenTheConnectionEndsWithoutAWord) {
  Mosquitto broker;
  auto options = optionsFor(tcpUrl(broker), "session-will");
  options.will = mqtt::Will{
      .topic = "deckwarden/status", .payload = "{\"online\":false}", .qos = 1, .retain = true};
  const std::vector<std::string> will = {"deckwarden/status {\"online\":false}"};
  Subscriber watching(broker.port(), "deckwarden/status");
  {
    Session session(options);
    ASSERT_TRUE(session.connect());
    // Ends without DISCONNECT, as a killed process would.
  }
  ASSERT_TRUE(watching.waitForMessages(1, 5000ms));
  EXPECT_EQ(watching.messages(), will);
  // Retained: a subscriber that comes later still gets it.
  Subscriber late(broker.port(), "deckwarden/status");
  ASSERT_TRUE(late.waitForMessages(1, 5000ms));
  EXPECT_EQ(late.messages(), will);
}

// With an address literal the whole session runs on the test's own thread: no lookup thread,
// no thread of the client's. (The broker and subscriber are processes of their own.)
TEST(SessionBroker, AnAddressLiteralStartsNoThread) {
  Mosquitto broker;
  const auto before = testing_support::procStatus(getpid(), "Threads");
  ASSERT_TRUE(before);
  Session session(optionsFor(tcpUrl(broker), "session-threads"));
  ASSERT_TRUE(session.connect());
  ASSERT_EQ(session.publishAndWait("t", "x"), std::error_code{});
  EXPECT_EQ(testing_support::procStatus(getpid(), "Threads"), before);
}

}  // namespace
