// A list of brokers with confirmed alerts, as a festival's cluster is used: the service
// fails over to the next broker when the one in use goes away, its lines name the broker and
// the address reached, and the alert, at QoS 1, arrives through the broker that took over.

#include <gtest/gtest.h>

#include <string>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;

TEST(BrokerList, TheServiceFailsOverAndTheConfirmedAlertArrivesThroughTheNextBroker) {
  LoopbackLease console;
  Mosquitto brokers[2];
  Subscriber subscribers[2] = {{brokers[0].port(), "/kel/alert"},
                               {brokers[1].port(), "/kel/alert"}};
  const std::string names[2] = {"localhost:" + std::to_string(brokers[0].port()),
                                "localhost:" + std::to_string(brokers[1].port())};
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(freeUdpPort()), "-mqttbroker", names[0] + "," + names[1],
                   "-mqttqos", "1", "-mqttclientid", "festival-foh"});
  ASSERT_TRUE(service.waitForOutText("Not alerting", 15s)) << service.out() << service.err();
  const auto connectedTo = [&](int n) {
    return brokers[n].log().find("as festival-foh") != std::string::npos;
  };
  ASSERT_NE(connectedTo(0), connectedTo(1));
  const int used = connectedTo(0) ? 0 : 1, other = 1 - used;

  brokers[used].stop();
  ASSERT_TRUE(service.waitForOutText(
      "Lost the connection to the MQTT broker at " + names[used] + " (127.0.0.1): ", 10s))
      << service.out();
  ASSERT_TRUE(service.waitForOutText(
      "Connected to the MQTT broker at " + names[other] + " (127.0.0.1)", 10s))
      << service.out();
  EXPECT_EQ(service.out().find("is another client using the client ID"), std::string::npos)
      << service.out();

  // The silent console's alert falls due on the fifteenth tick.
  ASSERT_TRUE(subscribers[other].waitForMessages(1, 25s)) << service.out();
  EXPECT_EQ(subscribers[other].messages().front().rfind("/kel/alert {\"level\":\"error\"", 0), 0u);
  EXPECT_NE(brokers[other].log().find("PUBLISH from festival-foh (d0, q1, r0, m"),
            std::string::npos)
      << brokers[other].log();
  EXPECT_EQ(service.out().find("Error sending MQTT alert"), std::string::npos) << service.out();
}

}  // namespace
