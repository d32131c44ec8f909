// The service's own status: the record made from what a tick found, and its JSON form.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "support/status_table.h"

using namespace alert;

namespace {

using namespace std::chrono_literals;
using testing_support::reading;

const MQTTStatus recording{
    .Online = true,
    .Console = "answering",
    .Slots = {{.Slot = 1, .State = "REC", .RemainingMinutes = 118},
              {.Slot = 2, .State = "STOP", .RemainingMinutes = std::nullopt}},
    .Problems = {"FREE_SPACE_LOW"}};
const std::string recordingPayload =
    R"({"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",)"
    R"("remaining_minutes":118},{"slot":2,"state":"STOP","remaining_minutes":null}],)"
    R"("problems":["FREE_SPACE_LOW"],"alerting":false})";

TEST(StatusMessage, ExactBytes) {
  EXPECT_EQ(marshalMQTTStatus(recording), recordingPayload);
  EXPECT_EQ(marshalMQTTStatus({.Online = true, .Console = "silent"}),
            R"({"online":true,"console":"silent","slots":[],"problems":[],)"
            R"("alerting":false})");
  // Texts are escaped as in the alert.
  EXPECT_EQ(marshalMQTTStatus({.Online = false,
                               .Console = "a\"<",
                               .Slots = {{.Slot = -1, .State = "\n", .RemainingMinutes = 0}},
                               .Problems = {"x", "y"},
                               .Alerting = true}),
            R"({"online":false,"console":"a\"\u003c","slots":[{"slot":-1,"state":"\n",)"
            R"("remaining_minutes":0}],"problems":["x","y"],)"
            R"("alerting":true})");
}

TEST(ServiceStatus, SlotsInWholeMinutesAndProblemKindsOnce) {
  using monitor::WingNotOKReasonType;
  monitor::WingCheckResult check;
  check.NotOKReasons = {{true, WingNotOKReasonType::UNKNOWN, 1, 60s, 300s},
                        {true, WingNotOKReasonType::UNKNOWN, 2, 60s, 300s},
                        {true, WingNotOKReasonType::NOT_RECORDING, -1, 15s, 60s}};
  const MQTTStatus silent =
      serviceStatus(reading(false, {"UNKNOWN", -1ns}, {"UNKNOWN", -1ns}), check, true);
  EXPECT_TRUE(silent.Online);
  EXPECT_EQ(silent.Console, "silent");
  ASSERT_EQ(silent.Slots.size(), 2u);
  EXPECT_EQ(silent.Slots[0].Slot, 1);
  EXPECT_EQ(silent.Slots[1].State, "UNKNOWN");
  EXPECT_EQ(silent.Slots[1].RemainingMinutes, std::nullopt);
  EXPECT_EQ(silent.Problems, (std::vector<std::string>{"UNKNOWN", "NOT_RECORDING"}));
  EXPECT_TRUE(silent.Alerting);

  const MQTTStatus answering = serviceStatus(reading(true, {"REC", 118min + 59s}, {"STOP", -2ms}),
                                             monitor::WingCheckResult{.IsOK = true}, false);
  EXPECT_EQ(answering.Console, "answering");
  EXPECT_EQ(answering.Slots[0].RemainingMinutes, 118);  // rounded down
  EXPECT_EQ(answering.Slots[1].RemainingMinutes, 0);    // nothing left, not unknown
  EXPECT_TRUE(answering.Problems.empty());
  EXPECT_FALSE(answering.Alerting);
}

TEST(BrokerName, NamesTheBrokerWithoutSchemeOrCredentials) {
  const struct {
    std::string broker;
    std::string name;
  } cases[] = {
      {"127.0.0.1:1883", "127.0.0.1:1883"},
      {":1883", "127.0.0.1:1883"},
      {"alice:s3cret@broker.example:1883", "broker.example:1883"},
      {"wss://bob:pw@broker.example:443/mqtt", "broker.example:443"},
      {"[::1]:1883", "[::1]:1883"},
      {"broker.example", "broker.example"},
      {"unix:///run/mosquitto.sock", "/run/mosquitto.sock"},
      {"127.0.0.1:port", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MQTTBrokerName(c.broker), c.name) << c.broker;
}

}  // namespace
