// The service's status on a real broker: when it goes out, and the will that stands in for it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "connected_client.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace alert;

namespace {

using namespace std::chrono_literals;
using testing_support::Mosquitto;
using testing_support::Subscriber;

// The exact bytes are the record's own test's (status_test.cpp).
const Status recording{.console = "answering",
                       .slots = {{.slot = 1, .state = "REC", .remainingMinutes = 118}}};
const std::string recordingPayload = marshalStatus(recording);

TEST(StatusWill, IsOfflineRetainedAtQoS1) {
  const mqtt::Will will = statusWill("site/deckwarden/status");
  EXPECT_EQ(will.topic, "site/deckwarden/status");
  EXPECT_EQ(will.payload, R"({"online":false})");
  EXPECT_EQ(will.qos, 1);
  EXPECT_TRUE(will.retain);
}

class StatusPublishing : public ConnectedClient {
 protected:
  StatusPublishing() : ConnectedClient("status-publisher") {}

  // A newcomer's view: what the broker holds retained on the topic.
  std::vector<std::string> retained() {
    Subscriber late(broker.port(), topic);
    late.waitForMessages(1, 2s);
    return late.messages();
  }

  const std::string topic = "site/deckwarden/status";
};

TEST_F(StatusPublishing, OncePerChangeAndAgainAfterEveryNewConnection) {
  Subscriber subscriber(broker.port(), topic);
  StatusPublication last;
  sendStatus(*client, topic, recording, last, print);
  // On its way: the same status again is not handed over twice.
  EXPECT_TRUE(last.pending);
  sendStatus(*client, topic, recording, last, print);
  EXPECT_EQ(last.handedOver, 1u);
  ASSERT_TRUE(runUntil([&] { return !last.pending; }));
  EXPECT_EQ(last.payload, recordingPayload);
  sendStatus(*client, topic, recording, last, print);  // unchanged: nothing
  EXPECT_FALSE(last.pending);
  Status stopped = recording;
  stopped.slots[0].state = "STOP";
  sendStatus(*client, topic, stopped, last, print);
  ASSERT_TRUE(runUntil([&] { return subscriber.messages().size() >= 2; }));
  // Its outcome may come after the subscriber has it; the broker goes away below only once
  // nothing is on its way.
  ASSERT_TRUE(runUntil([&] { return !last.pending; }));
  EXPECT_TRUE(printed.empty());
  const std::string stoppedPayload = marshalStatus(stopped);
  EXPECT_EQ(subscriber.messages(), (std::vector<std::string>{topic + " " + recordingPayload,
                                                             topic + " " + stoppedPayload}));
  EXPECT_NE(
      broker.log().find("Received PUBLISH from status-publisher (d0, q0, r1, m0, '" + topic + "'"),
      std::string::npos)
      << broker.log();
  EXPECT_EQ(retained(), std::vector<std::string>{topic + " " + stoppedPayload});

  // A restarted broker has forgotten it; while it is down nothing is tried, and the new
  // connection brings the unchanged status back.
  broker.stop();
  ASSERT_TRUE(runUntil([&] { return client->status() != mqtt::Status::connected; }));
  sendStatus(*client, topic, stopped, last, print);
  EXPECT_FALSE(last.pending);
  broker.start();
  ASSERT_TRUE(runUntil([&] { return client->connections() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(retained(), std::vector<std::string>{});
  sendStatus(*client, topic, stopped, last, print);
  ASSERT_TRUE(runUntil([&] { return !last.pending; }));
  EXPECT_EQ(retained(), std::vector<std::string>{topic + " " + stoppedPayload});
}

}  // namespace
