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

// A slot whose remaining time is not known has no value here and is written as null, which differs
// from 0 minutes.
const Status recording{.online = true,
                       .console = "answering",
                       .slots = {{.slot = 1, .state = "REC", .remainingMinutes = 118},
                                 {.slot = 2, .state = "STOP", .remainingMinutes = std::nullopt}},
                       .problems = {"FREE_SPACE_LOW"}};
const std::string recordingPayload =
    R"({"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",)"
    R"("remaining_minutes":118},{"slot":2,"state":"STOP","remaining_minutes":null}],)"
    R"("problems":["FREE_SPACE_LOW"],"alerting":false,"acknowledged":false})";

TEST(StatusMessage, ExactBytes) {
  // Nothing but the order and spelling of the members is free to differ in JSON that means the
  // same, so the comparison is by bytes.
  EXPECT_EQ(marshalStatus(recording), recordingPayload);
  // Members left unset are still written: empty lists as [] and both flags as false, so a reader
  // finds the same members in each status.
  EXPECT_EQ(marshalStatus({.online = true, .console = "silent"}),
            R"({"online":true,"console":"silent","slots":[],"problems":[],)"
            R"("alerting":false,"acknowledged":false})");
  // Texts are escaped as in the alert.
  EXPECT_EQ(marshalStatus({.online = false,
                           .console = "a\"<",
                           .slots = {{.slot = -1, .state = "\n", .remainingMinutes = 0}},
                           .problems = {"x", "y"},
                           .alerting = true,
                           .acknowledged = true}),
            R"({"online":false,"console":"a\"\u003c","slots":[{"slot":-1,"state":"\n",)"
            R"("remaining_minutes":0}],"problems":["x","y"],)"
            R"("alerting":true,"acknowledged":true})");
}

// Builds a status from a reading of two slots and the result of the check, first for a silent
// console, then for one that answers.
TEST(ServiceStatus, SlotsInWholeMinutesAndProblemKindsOnce) {
  using monitor::ReasonKind;
  monitor::CheckResult check;
  // Two unknown slots are two reasons of one kind, so UNKNOWN is expected once, at the place of
  // its first appearance, before NOT_RECORDING.
  check.reasons = {{true, ReasonKind::unknown, 1, 60s, 300s},
                   {true, ReasonKind::unknown, 2, 60s, 300s},
                   {true, ReasonKind::notRecording, -1, 15s, 60s}};
  // The first argument of reading says whether the console answered; the slots follow, each with
  // its state and remaining time, where -1ns stands for a time that is not known.
  const Status silent =
      serviceStatus(reading(false, {"UNKNOWN", -1ns}, {"UNKNOWN", -1ns}), check, true, true);
  EXPECT_TRUE(silent.online);
  EXPECT_EQ(silent.console, "silent");
  // Stops the test here if a slot is missing, because the lines below index into the list.
  ASSERT_EQ(silent.slots.size(), 2u);
  EXPECT_EQ(silent.slots[0].slot, 1);
  EXPECT_EQ(silent.slots[1].state, "UNKNOWN");
  EXPECT_EQ(silent.slots[1].remainingMinutes, std::nullopt);
  EXPECT_EQ(silent.problems, (std::vector<std::string>{"UNKNOWN", "NOT_RECORDING"}));
  EXPECT_TRUE(silent.alerting);
  EXPECT_TRUE(silent.acknowledged);

  // 118 min 59 s is 7139 s, which gives 118 whole minutes. The -2ms of the second slot is negative
  // too but comes out as 0, unlike the -1ns above that gives no value.
  const Status answering = serviceStatus(reading(true, {"REC", 118min + 59s}, {"STOP", -2ms}),
                                         monitor::CheckResult{.ok = true}, false, false);
  EXPECT_EQ(answering.console, "answering");
  EXPECT_EQ(answering.slots[0].remainingMinutes, 118);  // rounded down
  EXPECT_EQ(answering.slots[1].remainingMinutes, 0);    // nothing left, not unknown
  EXPECT_TRUE(answering.problems.empty());
  EXPECT_FALSE(answering.alerting);
  EXPECT_FALSE(answering.acknowledged);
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
  for (const auto& c : cases) EXPECT_EQ(brokerName(c.broker), c.name) << c.broker;
}

}  // namespace
