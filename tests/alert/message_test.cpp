// What an alert says: each reason's text, their join, the level, and the line that says it
// goes out, after the schedule's own lines of the tick.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "support/status_table.h"

using namespace alert;

namespace {

using namespace std::chrono_literals;
using monitor::Reason;
using monitor::ReasonKind;

// The texts are spelled out here instead of being built from the code under test, so a changed
// wording or slot number shows as a failure.
const std::string notRecordingText =
    "No backup recording is running. Please check the WING immediately!";
const std::string full1Text = "Card in WING SD slot 1 is getting full. Please rotate it.";
const std::string full2Text = "Card in WING SD slot 2 is getting full. Please rotate it.";
const std::string unknown1Text = "WING SD slot 1 is in an unknown state. Please check the WING.";
const std::string unknown2Text = "WING SD slot 2 is in an unknown state. Please check the WING.";

// The first field decides the level: one reason with true makes the whole alert an error, and with
// false alone it stays a warning. The number is the slot, -1 where the reason belongs to no single
// slot.
const Reason unknown1{true, ReasonKind::unknown, 1, console::kUnknownStateAlerts};
const Reason unknown2{true, ReasonKind::unknown, 2, console::kUnknownStateAlerts};
const Reason notRecording{true, ReasonKind::notRecording, -1, console::kNotRecordingAlerts};
const Reason full1{false, ReasonKind::freeSpaceLow, 1, console::kFreeSpaceLowAlerts};
const Reason full2{false, ReasonKind::freeSpaceLow, 2, console::kFreeSpaceLowAlerts};

// Reasons are told in the order they are given, joined by " | ", without sorting by severity: in
// "an unknown slot makes it an error" the order would be the same, but the level comes from the
// first reason alone.
TEST(DueAlert, TellsEveryReasonAtTheLevelOfTheWorst) {
  struct Case {
    const char* name;
    std::vector<Reason> reasons;
    Level level;
    std::string message;
  };
  const Case cases[] = {
      {"console silent",
       {unknown1, unknown2, notRecording},
       Level::error,
       unknown1Text + " | " + unknown2Text + " | " + notRecordingText},
      {"not recording", {notRecording}, Level::error, notRecordingText},
      {"a card getting full alone is a warning", {full1}, Level::warning, full1Text},
      {"two full cards stay a warning",
       {full1, full2},
       Level::warning,
       full1Text + " | " + full2Text},
      {"an unknown slot makes it an error",
       {unknown1, full2},
       Level::error,
       unknown1Text + " | " + full2Text},
      // A reason that is not due itself is told all the same.
      {"a reason that joined later",
       {notRecording, full2},
       Level::error,
       notRecordingText + " | " + full2Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<base::Level, std::string>> lines;
    // The count of failing checks is 1 in each case and still an alert comes back: whether one is
    // due is decided before dueAlert is called, in the last test by pass.
    const Alert alert =
        dueAlert(monitor::CheckResult{.ok = false, .failingChecks = 1, .reasons = c.reasons},
                 [&](base::Level level, std::string_view line) {
                   // Copied into a string because the view need not outlive the callback.
                   lines.push_back({level, std::string(line)});
                 });
    EXPECT_EQ(alert.level, c.level);
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.component, "audio/backuprecorder");
    // The alert's level and the log's are two separate enums, so the expected one is mapped by
    // hand: error to err, the rest to warning.
    const base::Level lineLevel = c.level == Level::error ? base::Level::err : base::Level::warning;
    // Comparing the whole vector also proves that exactly one line is printed per alert.
    EXPECT_EQ(lines, (std::vector<std::pair<base::Level, std::string>>{
                         {lineLevel, "Sending alert: " + c.message}}));
  }
}

using DueTick = testing_support::StatusTableTest;

// The tick on which a silent console's alert is first due: the schedule's lines of the reasons
// not due, then the alert's own.
TEST_F(DueTick, TheAlertLineComesAfterTheScheduleLines) {
  // Both slots unknown also means that no slot is recording, so three reasons hold at once.
  setSlots({"UNKNOWN", -1ns}, {"UNKNOWN", -1ns});
  // Lives outside the loop because pass gets the same result on every tick; the iterations counted
  // in the expected lines build up across the calls.
  monitor::CheckResult result;
  std::vector<std::string> lines;
  // Takes the text alone, unlike the callback above that also takes the level; dueAlert accepts
  // both forms.
  const auto print = [&](std::string_view line) { lines.emplace_back(line); };
  for (int tick = 1; tick <= 15; ++tick) {
    // Leaves only the lines of the last tick to compare.
    lines.clear();
    if (pass(result, print)) dueAlert(result, print);
  }
  // The printed 1m0s needs 60 iterations, so a tick counts as one second and the unknown slots are
  // still 45 short at tick 15. The not-recording reason has no line of its own here since it is
  // the one that is due, yet the alert carries all three texts.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Not alerting for reason {true UNKNOWN 1 1m0s 5m0s}, only 15 iterations "
                       "passed, need 60",
                       "Not alerting for reason {true UNKNOWN 2 1m0s 5m0s}, only 15 iterations "
                       "passed, need 60",
                       "Sending alert: " + unknown1Text + " | " + unknown2Text + " | " +
                           notRecordingText}));
}

}  // namespace
