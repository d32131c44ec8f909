#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "mqtt/errors.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Mosquitto;
using testing_support::Subscriber;

const MQTTAlert errorAlert{
    .Level = "error",
    .Message = "No backup recording is running. Please check the WING immediately!",
    .Component = "audio/backuprecorder"};
const std::string errorPayload =
    R"({"level":"error","msg":"No backup recording is running. Please check the WING )"
    R"(immediately!","component":"audio/backuprecorder"})";

// A client connected to a fresh broker, owned by the test so that it ends with it.
class AlertPublishing : public testing::Test {
 protected:
  void SetUp() override {
    mqtt::Options options;
    options.server = "tcp://127.0.0.1:" + std::to_string(broker.port());
    options.clientId = "alert-publisher";
    client = std::make_unique<BlockingMQTTClient>(std::move(options));
    ASSERT_FALSE(client->connect());
  }

  Mosquitto broker;
  std::unique_ptr<BlockingMQTTClient> client;
};

TEST_F(AlertPublishing, SubscriberGetsTheExactPayloadOnceAtQoS0NotRetained) {
  Subscriber subscriber(broker.port(), "/kel/alert");

  testing::internal::CaptureStdout();
  sendMQTTAlert(*client, "/kel/alert", errorAlert);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(printed, "");
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));
  EXPECT_EQ(subscriber.messages().front(), "/kel/alert " + errorPayload);
  const std::string published =
      "Received PUBLISH from alert-publisher (d0, q0, r0, m0, "
      "'/kel/alert', ... (" +
      std::to_string(errorPayload.size()) + " bytes))";
  EXPECT_NE(broker.log().find(published), std::string::npos) << broker.log();

  // Not retained: a subscriber that comes later gets nothing, and the first one no second copy.
  Subscriber late(broker.port(), "/kel/alert");
  EXPECT_FALSE(late.waitForMessages(1, 500ms)) << late.messages().front();
  EXPECT_EQ(subscriber.messages().size(), 1u);
}

TEST_F(AlertPublishing, TopicIsUsedAsGiven) {
  const std::string topic = "site 1/deck//alert";
  Subscriber subscriber(broker.port(), topic);
  const MQTTAlert warning{.Level = "warning", .Message = "a<b", .Component = "c"};
  sendMQTTAlert(*client, topic, warning);
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));
  EXPECT_EQ(subscriber.messages().front(),
            topic + R"( {"level":"warning","msg":"a\u003cb","component":"c"})");
}

TEST_F(AlertPublishing, BrokerDownReportsNotConnectedAtOnce) {
  broker.stop();
  ASSERT_TRUE(eventually([&] { return client->status() != mqtt::Status::connected; }, 5s));

  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  sendMQTTAlert(*client, "/kel/alert", errorAlert);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(printed, "Error sending MQTT alert:  not connected to the broker\n");
  // Far below the 30 s hand-off limit: the monitor loop must not be held up.
  EXPECT_LT(took, 2s);
}

TEST(AlertSendError, LineHasTwoSpacesBeforeTheClientText) {
  EXPECT_EQ(formatMQTTSendError(mqtt::make_error_code(mqtt::errc::publish_timeout)),
            "Error sending MQTT alert:  publish was broken by timeout");
  EXPECT_EQ(formatMQTTSendError(std::make_error_code(std::errc::broken_pipe)),
            "Error sending MQTT alert:  Broken pipe");
}

}  // namespace
