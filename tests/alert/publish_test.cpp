/*
 * Sends alerts through a connected client to a real Mosquitto broker and checks what a subscriber
 * receives, what the broker logs and what is printed on failure. The fixture supplies the broker,
 * the client, the event loop and the list of printed lines. Sending only hands the alert over, so
 * a test must run the loop before it can expect a result. The last test needs no broker and checks
 * just the error line.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "connected_client.h"
#include "mqtt/errors.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace alert;

namespace {

using namespace std::chrono_literals;
using testing_support::Mosquitto;
using testing_support::Subscriber;

const Alert errorAlert{
    .level = Level::error,
    .message = "No backup recording is running. Please check the WING immediately!",
    .component = "audio/backuprecorder"};
const std::string errorPayload =
    R"({"level":"error","msg":"No backup recording is running. Please check the WING )"
    R"(immediately!","component":"audio/backuprecorder"})";

class AlertPublishing : public ConnectedClient {
 protected:
  // The client ID given here is the one looked for in the broker's log below.
  AlertPublishing() : ConnectedClient("alert-publisher") {}
};

TEST_F(AlertPublishing, SubscriberGetsTheExactPayloadOnceAtQoS0NotRetained) {
  // Subscribed before the alert goes out; as alerts are not retained, a later subscriber would
  // miss it.
  Subscriber subscriber(broker.port(), "/kel/alert");

  sendAlert(*client, "/kel/alert", errorAlert, print);
  ASSERT_TRUE(runUntil([&] { return !subscriber.messages().empty(); }));
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(subscriber.messages().front(), "/kel/alert " + errorPayload);
  // In Mosquitto's log d is the duplicate flag, q the QoS, r retain and m the message ID, which is
  // 0 at QoS 0.
  const std::string published =
      "Received PUBLISH from alert-publisher (d0, q0, r0, m0, "
      "'/kel/alert', ... (" +
      std::to_string(errorPayload.size()) + " bytes))";
  EXPECT_NE(broker.log().find(published), std::string::npos) << broker.log();

  // Not retained: a subscriber that comes later gets nothing, and the first one no second copy.
  Subscriber late(broker.port(), "/kel/alert");
  // Waits the full 500 ms when all is well, which also gives a second copy time to reach the first
  // subscriber before the count below.
  EXPECT_FALSE(late.waitForMessages(1, 500ms)) << late.messages().front();
  EXPECT_EQ(subscriber.messages().size(), 1u);
}

TEST_F(AlertPublishing, TopicIsUsedAsGiven) {
  // The space and the empty level between the two slashes must reach the broker unchanged.
  const std::string topic = "site 1/deck//alert";
  Subscriber subscriber(broker.port(), topic);
  const Alert warning{.level = Level::warning, .message = "a<b", .component = "c"};
  sendAlert(*client, topic, warning, print);
  ASSERT_TRUE(runUntil([&] { return !subscriber.messages().empty(); }));
  EXPECT_EQ(subscriber.messages().front(),
            topic + R"( {"level":"warning","msg":"a\u003cb","component":"c"})");
}

TEST_F(AlertPublishing, BrokerDownReportsNotConnectedOnTheNextTurnOfTheLoop) {
  broker.stop();
  // The client notices the lost connection only while the loop runs; sending before that would not
  // test the disconnected state.
  ASSERT_TRUE(runUntil([&] { return client->status() != mqtt::Status::connected; }));

  // Handed over: the line comes later, never inside the call, which returns at once.
  sendAlert(*client, "/kel/alert", errorAlert, print);
  EXPECT_TRUE(printed.empty());
  // Runs just the handlers that are ready, without waiting, so the report has to be queued already
  // by the call.
  io.poll();
  EXPECT_EQ(printed,
            std::vector<std::string>{"Error sending MQTT alert:  not connected to the broker"});
}

TEST(AlertSendError, LineHasTwoSpacesBeforeTheClientText) {
  // The text after the two spaces is the error code's own message, whether it comes from the MQTT
  // category or, as below, from the standard one.
  EXPECT_EQ(formatSendError(mqtt::make_error_code(mqtt::errc::publish_timeout)),
            "Error sending MQTT alert:  publish was broken by timeout");
  EXPECT_EQ(formatSendError(std::make_error_code(std::errc::broken_pipe)),
            "Error sending MQTT alert:  Broken pipe");
}

}  // namespace
