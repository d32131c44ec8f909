/*
 * Runs the check and the alert schedule tick after tick and compares which alerts go out, at what
 * tick, and which lines are printed. Each scenario supplies the slot states for a tick; the test
 * writes them to the table, runs one pass and records what the two callbacks receive. The result
 * object lives for a whole scenario, because the schedule is worked out from its count of failures
 * in a row. All alerts of a scenario are compared, but printed lines just at selected ticks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "status_fixture.h"

using namespace monitor;

using namespace std::chrono_literals;

namespace {

const char* const notRecordingText =
    "No backup recording is running. Please check the WING immediately!";
const char* const full1Text = "Card in WING SD slot 1 is getting full. Please rotate it.";
const char* const full2Text = "Card in WING SD slot 2 is getting full. Please rotate it.";
const char* const unknown1Text = "WING SD slot 1 is in an unknown state. Please check the WING.";
const char* const unknown2Text = "WING SD slot 2 is in an unknown state. Please check the WING.";

// The last two fields are the wait before the first alert and the gap between repeats. With a pass
// counted as one second, this reason is due at counts 60, 360 and so on, and NOT_RECORDING below
// at 15, 75, 135.
const std::string unknown1 = "{true UNKNOWN 1 1m0s 5m0s}";
const std::string unknown2 = "{true UNKNOWN 2 1m0s 5m0s}";
const std::string notRecording = "{true NOT_RECORDING -1 15s 1m0s}";
const std::string full2 = "{false FREE_SPACE_LOW 2 1m0s 1m0s}";

const SlotState unknownSlot{"UNKNOWN", -1ns};
const SlotState stopped{"STOP", 3h};
const SlotState recording{"REC", 3h};

// The need value is the reason's first wait as a count of passes, so 1m0s becomes 60 and 15s
// becomes 15.
std::string notAlerting(const std::string& reason, int n, int need) {
  return "Not alerting for reason " + reason + ", only " + std::to_string(n) +
         " iterations passed, need " + std::to_string(need);
}
std::string notRepeating(const std::string& reason, int n) {
  return "Not yet repeating alert for reason " + reason + ", " + std::to_string(n) +
         " iterations passed";
}

struct Alert {
  int tick;
  std::string level;
  std::string message;
  // Lets EXPECT_EQ compare whole vectors of alerts, including their order.
  bool operator==(const Alert&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Alert; a failed comparison then shows readable alerts.
void PrintTo(const Alert& a, std::ostream* os) {
  *os << "{" << a.tick << " " << a.level << " \"" << a.message << "\"}";
}

// The same alert at every listed tick.
std::vector<Alert> alertsAt(const std::vector<int>& ticks, const std::string& level,
                            const std::string& message) {
  std::vector<Alert> alerts;
  for (int tick : ticks) alerts.push_back({tick, level, message});
  return alerts;
}

// The last value is an upper bound and need not be hit: every(15, 60, 200) gives 15, 75, 135, 195.
// The step must be positive or the loop does not end.
std::vector<int> every(int first, int step, int last) {
  std::vector<int> ticks;
  for (int t = first; t <= last; t += step) ticks.push_back(t);
  return ticks;
}

struct Scenario {
  const char* name;
  int ticks;
  // What the console's replies have left in the table by the evaluation of tick t.
  std::function<std::pair<SlotState, SlotState>(int t)> table;
  // The complete list for the run, in tick order; an extra alert fails the test as much as a
  // missing one.
  std::vector<Alert> alerts;
  std::map<int, std::vector<std::string>> linesAt;  // every line printed on those ticks
};

std::vector<Scenario> scenarios() {
  // An alert carries the texts of all current reasons, joined in the order the check lists them,
  // even when just one of them is due.
  const std::string silentMessage =
      std::string(unknown1Text) + " | " + unknown2Text + " | " + notRecordingText;
  const std::string sendSilent = "Sending alert: " + silentMessage;
  const std::string unknownAndFull = std::string(unknown1Text) + " | " + full2Text;

  std::vector<Alert> joinAt50;
  // NOT_RECORDING falls due at 15, 75, 135 and 195, the low card at 60, 120 and 180. The two lists
  // are merged because either reason triggers an alert.
  for (int t : every(15, 60, 200)) joinAt50.push_back({t, "error", notRecordingText});
  for (int t : every(60, 60, 200)) joinAt50.push_back({t, "error", ""});
  // Alerts are recorded as the ticks pass, so the merged list must be in tick order to compare
  // equal.
  std::sort(joinAt50.begin(), joinAt50.end(),
            [](const Alert& a, const Alert& b) { return a.tick < b.tick; });
  for (Alert& a : joinAt50) {
    // The low card is present from tick 50, so from then on both texts appear whichever reason is
    // due. This also fills in the messages of the second list, which starts at 60.
    if (a.tick >= 50) a.message = std::string(notRecordingText) + " | " + full2Text;
  }

  std::vector<Alert> joinAt100;
  // The unknown slot appears at 100, after its first due count of 60 has gone by, so it first
  // triggers an alert at 60 + 300 = 360. The other ticks come from NOT_RECORDING, whose alerts
  // carry the unknown text too from 135 on.
  for (int t : {15, 75, 135, 195, 255, 315, 360, 375}) {
    joinAt100.push_back({t, "error",
                         t < 100 ? std::string(notRecordingText)
                                 : std::string(unknown1Text) + " | " + notRecordingText});
  }

  return {
      {"console silent from start",
       400,
       [](int) {
         // Two schedules overlap here: NOT_RECORDING gives 15, 75, 135 up to 375, and the unknown
         // slots add 60 and 360. A reason that is due prints no waiting line of its own; the
         // single sending line stands for it.
         return std::pair{unknownSlot, unknownSlot};
       },
       alertsAt({15, 60, 75, 135, 195, 255, 315, 360, 375}, "error", silentMessage),
       {
           {1,
            {notAlerting(unknown1, 1, 60), notAlerting(unknown2, 1, 60),
             notAlerting(notRecording, 1, 15)}},
           {14,
            {notAlerting(unknown1, 14, 60), notAlerting(unknown2, 14, 60),
             notAlerting(notRecording, 14, 15)}},
           {15, {notAlerting(unknown1, 15, 60), notAlerting(unknown2, 15, 60), sendSilent}},
           {16,
            {notAlerting(unknown1, 16, 60), notAlerting(unknown2, 16, 60),
             notRepeating(notRecording, 16)}},
           {60, {notRepeating(notRecording, 60), sendSilent}},
           {75, {notRepeating(unknown1, 75), notRepeating(unknown2, 75), sendSilent}},
           {360, {notRepeating(notRecording, 360), sendSilent}},
       }},
      {"both slots stopped",
       400,
       [](int) {
         return std::pair{stopped, stopped};
       },
       alertsAt(every(15, 60, 400), "error", notRecordingText),
       {{15, {"Sending alert: " + std::string(notRecordingText)}},
        {20, {notRepeating(notRecording, 20)}}}},
      {"card getting full alone",
       400,
       [](int) {
         // The low-card reason starts with false, and alone it gives a warning; a reason marked
         // true in the list raises the alert to error.
         return std::pair{SlotState{"REC", 5min}, stopped};
       },
       alertsAt(every(60, 60, 400), "warning", full1Text),
       {{60, {"Sending alert: " + std::string(full1Text)}}}},
      {"unknown slot beside a recording slot that is getting full",
       400,
       [](int) {
         // At count 120 just the low card is due, yet the level is error because the unknown
         // reason is still in the list.
         return std::pair{unknownSlot, SlotState{"REC", 5min}};
       },
       alertsAt(every(60, 60, 400), "error", unknownAndFull),
       {{120, {notRepeating(unknown1, 120), "Sending alert: " + unknownAndFull}}}},
      {"free-space reason joins at N=50",
       200,
       [](int t) {
         // The schedule does not wait a minute from the moment the card runs low. The count is
         // already 50 when the reason joins, so it is due at 60, ten ticks later.
         return std::pair{stopped, t < 50 ? stopped : SlotState{"STOP", 5min}};
       },
       joinAt50,
       {{49, {notRepeating(notRecording, 49)}},
        {50, {notRepeating(notRecording, 50), notAlerting(full2, 50, 60)}},
        {60,
         {notRepeating(notRecording, 60),
          "Sending alert: " + std::string(notRecordingText) + " | " + full2Text}}}},
      {"unknown reason joins at N=100",
       400,
       [](int t) {
         // At tick 100 the line says "not yet repeating" although this reason has not triggered an
         // alert before: the wording depends on the shared count having passed 60.
         return std::pair{t < 100 ? stopped : unknownSlot, stopped};
       },
       joinAt100,
       {{100, {notRepeating(unknown1, 100), notRepeating(notRecording, 100)}},
        {135,
         {notRepeating(unknown1, 135),
          "Sending alert: " + std::string(unknown1Text) + " | " + notRecordingText}},
        {359, {notRepeating(unknown1, 359), notRepeating(notRecording, 359)}},
        {360,
         {notRepeating(notRecording, 360),
          "Sending alert: " + std::string(unknown1Text) + " | " + notRecordingText}}}},
      {"failing and passing on alternate ticks",
       400,
       [](int t) {
         // Each passing tick resets the count, so it never gets past 1 and the 15 needed for an
         // alert is out of reach.
         return std::pair{t % 2 ? stopped : recording, stopped};
       },
       {},
       {{1, {notAlerting(notRecording, 1, 15)}},
        {2, {}},
        {399, {notAlerting(notRecording, 1, 15)}},
        {400, {}}}},
  };
}

}  // namespace

using WingLoopPass = StatusTableTest;

TEST_F(WingLoopPass, SchedulesAlertsFromTheFailureCount) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // One result per scenario: it carries the count through the ticks, and a new one keeps
    // scenarios apart.
    WingCheckResult result;
    std::vector<Alert> alerts;
    std::map<int, std::vector<std::string>> lines;
    for (int tick = 1; tick <= s.ticks; ++tick) {
      lines[tick];  // a tick that prints nothing still has an entry
      auto [slot1, slot2] = s.table(tick);
      // The table has to be set before the pass, which reads it straight away.
      setSlots(slot1, slot2);
      pass(
          result,
          [&](const alert::MQTTAlert& alert) {
            EXPECT_EQ(alert.Component, "audio/backuprecorder");
            alerts.push_back({tick, alert.Level, alert.Message});
          },
          [&](std::string_view line) { lines[tick].emplace_back(line); });
    }
    EXPECT_EQ(alerts, s.alerts);
    for (const auto& [tick, expected] : s.linesAt) {
      EXPECT_EQ(lines[tick], expected) << "tick " << tick;
    }
  }
}

// A single healthy pass on a fresh result must neither print nor publish.
TEST_F(WingLoopPass, StaysQuietWhileHealthy) {
  setSlots(recording, stopped);
  WingCheckResult result;
  std::vector<std::string> lines;
  int published = 0;
  pass(
      result, [&](const alert::MQTTAlert&) { ++published; },
      [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(result.IsOK);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(published, 0);
}
