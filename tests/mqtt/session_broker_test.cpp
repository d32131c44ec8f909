// The session against a real mosquitto: what arrives, a broker that is down at start, a
// broker restart while connected.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/errors.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Mosquitto;
using testing_support::Subscriber;
using SteadyClock = std::chrono::steady_clock;

mqtt::Options optionsFor(const std::string& server, const std::string& clientId) {
  mqtt::Options options;
  options.server = server;
  options.clientId = clientId;
  options.environment = [](const std::string&) { return std::nullopt; };  // no proxies
  return options;
}

std::string tcpUrl(const Mosquitto& broker) {
  return "tcp://127.0.0.1:" + std::to_string(broker.port());
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(SessionBroker, PublishArrivesExactlyAtQos0NotRetained) {
  Mosquitto broker;
  Subscriber subscriber(broker.port(), "/kel/alert");
  mqtt::Client client(optionsFor(tcpUrl(broker), "session-exact"));
  ASSERT_FALSE(client.connect());
  EXPECT_EQ(client.protocolLevel(), 4);
  // Bytes a text-minded client might mangle: quotes, markup characters, non-ASCII.
  const std::string payload = "{\"level\":\"error\",\"msg\":\"caf\xC3\xA9 <&>\"}";
  ASSERT_FALSE(client.publish("/kel/alert", bytes(payload)));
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
  std::future<std::error_code> connecting;  // outlives the client, whose end releases it
  mqtt::Client client(options);
  connecting = std::async(std::launch::async, [&] { return client.connect(); });
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(client.status(), mqtt::Status::connected);
}

TEST(SessionBroker, BrokerDownAtStartConnectsAboutASecondAfterItComesUp) {
  Mosquitto broker;
  broker.stop();
  std::future<std::error_code> connecting;  // outlives the client
  mqtt::Client client(optionsFor(tcpUrl(broker), "session-late"));
  std::atomic<int> heartbeats{0};
  connecting =
      std::async(std::launch::async, [&] { return client.connect([&] { ++heartbeats; }, 100ms); });
  EXPECT_EQ(connecting.wait_for(2500ms), std::future_status::timeout);
  EXPECT_EQ(client.status(), mqtt::Status::connecting);
  EXPECT_GE(heartbeats.load(), 10);  // the waiting caller can show it is alive

  const auto up = SteadyClock::now();
  broker.start();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_LT(seconds(SteadyClock::now() - up), 2.5);
  EXPECT_EQ(client.status(), mqtt::Status::connected);
}

TEST(SessionBroker, RestartMidRunReconnectsByItselfAndPublishesAgain) {
  Mosquitto broker;
  mqtt::Client client(optionsFor(tcpUrl(broker), "session-restart"));
  ASSERT_FALSE(client.connect());
  EXPECT_EQ(client.connections(), 1u);

  broker.stop();
  ASSERT_TRUE(eventually([&] { return client.status() == mqtt::Status::reconnecting; }, 3000ms));
  EXPECT_EQ(client.publish("/kel/alert", bytes("lost")), mqtt::errc::not_connected);

  broker.start();
  // The attempts after the loss come at 0, 1 s and 2 s later: back within a few seconds.
  ASSERT_TRUE(eventually([&] { return client.status() == mqtt::Status::connected; }, 6000ms));
  EXPECT_EQ(client.connections(), 2u);
  Subscriber subscriber(broker.port(), "/kel/alert");
  ASSERT_FALSE(client.publish("/kel/alert", bytes("back")));
  ASSERT_TRUE(subscriber.waitForMessages(1, 5000ms));
  EXPECT_EQ(subscriber.messages(), (std::vector<std::string>{"/kel/alert back"}));
}

TEST(SessionBroker, WillIsPublishedRetainedWhenTheConnectionEndsWithoutAWord) {
  Mosquitto broker;
  auto options = optionsFor(tcpUrl(broker), "session-will");
  options.will = mqtt::Will{
      .topic = "deckwarden/status", .payload = "{\"online\":false}", .qos = 1, .retain = true};
  {
    mqtt::Client client(options);
    ASSERT_FALSE(client.connect());
    Subscriber early(broker.port(), "deckwarden/status");
    // Ends without DISCONNECT, as a killed process would.
  }
  ASSERT_TRUE(eventually(
      [&] {
        return broker.log().find("Sending PUBLISH to") != std::string::npos ||
               broker.log().find("will") != std::string::npos;
      },
      5000ms));
  // Retained: a subscriber that comes later still gets it.
  Subscriber late(broker.port(), "deckwarden/status");
  ASSERT_TRUE(late.waitForMessages(1, 5000ms));
  EXPECT_EQ(late.messages(), (std::vector<std::string>{"deckwarden/status {\"online\":false}"}));
}

}  // namespace
