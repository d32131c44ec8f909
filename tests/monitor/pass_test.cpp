/*
 * Plays whole failures tick by tick and compares the ticks on which an alert falls due, and the
 * lines printed for reasons held back, with hand-worked schedules. Each scenario supplies a
 * function from tick to slot states; the test loads these into the table, runs one pass and
 * records what came out. One result lives through a scenario because the schedule runs on its
 * count of consecutive failures. That count is shared by all reasons, so a reason that joins late
 * is judged by how long the whole failure has lasted, not by its own age.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "support/status_table.h"

using namespace monitor;
using testing_support::reasonsOf;
using testing_support::SlotState;

using namespace std::chrono_literals;

namespace {

// The two durations are the first alert and the repeat interval, in ticks of one second here: this
// reason is due at counts 60, 360 and so on, NOT_RECORDING at 15, 75, 135.
const std::string unknown1 = "{true UNKNOWN 1 1m0s 5m0s}";
const std::string unknown2 = "{true UNKNOWN 2 1m0s 5m0s}";
const std::string notRecording = "{true NOT_RECORDING -1 15s 1m0s}";
const std::string full1 = "{false FREE_SPACE_LOW 1 1m0s 1m0s}";
const std::string full2 = "{false FREE_SPACE_LOW 2 1m0s 1m0s}";

const SlotState unknownSlot{"UNKNOWN", -1ns};
const SlotState stopped{"STOP", 3h};
const SlotState recording{"REC", 3h};

// Expected while the count is still below the reason's first alert; need is that threshold.
std::string notAlerting(const std::string& reason, int n, int need) {
  return "Not alerting for reason " + reason + ", only " + std::to_string(n) +
         " iterations passed, need " + std::to_string(need);
}
// Expected once the count is past the first alert but not on a repeat. A reason that is due prints
// neither line.
std::string notRepeating(const std::string& reason, int n) {
  return "Not yet repeating alert for reason " + reason + ", " + std::to_string(n) +
         " iterations passed";
}

// A tick on which an alert is due, and the reasons of its evaluation: all of them, due or not,
// for the alert tells them all.
struct Due {
  int tick;
  std::vector<std::string> reasons;
  bool operator==(const Due&) const = default;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Due;
// failed comparisons then show the tick and its reasons.
void PrintTo(const Due& d, std::ostream* os) {
  *os << "{" << d.tick << " " << testing::PrintToString(d.reasons) << "}";
}

// The same reasons at every listed tick.
std::vector<Due> dueAt(const std::vector<int>& ticks, const std::vector<std::string>& reasons) {
  std::vector<Due> due;
  for (int tick : ticks) due.push_back({tick, reasons});
  return due;
}

// Includes last when a step lands on it: every(60, 60, 400) ends at 360. The step must be positive
// or the loop would not end.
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
  // The complete list for the run, so an alert on a tick not listed here fails the test too.
  std::vector<Due> due;
  std::map<int, std::vector<std::string>> linesAt;  // every line printed on those ticks
};

std::vector<Scenario> scenarios() {
  const std::vector<std::string> silentReasons = {unknown1, unknown2, notRecording};

  // Two schedules merged: NOT_RECORDING at 15, 75, 135, 195 and FREE_SPACE_LOW at 60, 120, 180.
  // The latter joins at 50 yet is due at 60, ten ticks later, because the count is already
  // running.
  std::vector<Due> joinAt50;
  for (int t : {15, 60, 75, 120, 135, 180, 195}) {
    joinAt50.push_back(
        {t, t < 50 ? std::vector<std::string>{notRecording} : std::vector{notRecording, full2}});
  }

  // The unknown slot joins at 100, past its first alert at 60, so it is first due at 360, the next
  // point of its schedule. Until then it is only listed in the alerts that NOT_RECORDING causes.
  std::vector<Due> joinAt100;
  for (int t : {15, 75, 135, 195, 255, 315, 360, 375}) {
    joinAt100.push_back({t, t < 100 ? std::vector<std::string>{notRecording}
                                    : std::vector{unknown1, notRecording}});
  }

  return {
      {"console silent from start",
       400,
       [](int) {
         return std::pair{unknownSlot, unknownSlot};
       },
       dueAt({15, 60, 75, 135, 195, 255, 315, 360, 375}, silentReasons),
       {
           {1,
            {notAlerting(unknown1, 1, 60), notAlerting(unknown2, 1, 60),
             notAlerting(notRecording, 1, 15)}},
           {14,
            {notAlerting(unknown1, 14, 60), notAlerting(unknown2, 14, 60),
             notAlerting(notRecording, 14, 15)}},
           {15, {notAlerting(unknown1, 15, 60), notAlerting(unknown2, 15, 60)}},
           {16,
            {notAlerting(unknown1, 16, 60), notAlerting(unknown2, 16, 60),
             notRepeating(notRecording, 16)}},
           {60, {notRepeating(notRecording, 60)}},
           {75, {notRepeating(unknown1, 75), notRepeating(unknown2, 75)}},
           {360, {notRepeating(notRecording, 360)}},
       }},
      {"both slots stopped",
       400,
       [](int) {
         return std::pair{stopped, stopped};
       },
       dueAt(every(15, 60, 400), {notRecording}),
       {{15, {}}, {20, {notRepeating(notRecording, 20)}}}},
      {"card getting full alone",
       400,
       [](int) {
         // Slot 1 is recording, which keeps NOT_RECORDING out and leaves the free-space schedule
         // on its own.
         return std::pair{SlotState{"REC", 5min}, stopped};
       },
       dueAt(every(60, 60, 400), {full1}),
       {{60, {}}}},
      {"unknown slot beside a recording slot that is getting full",
       400,
       [](int) {
         // Both reasons are first due at 60, but at 120 only the free-space one repeats; the
         // unknown slot waits until 360.
         return std::pair{unknownSlot, SlotState{"REC", 5min}};
       },
       dueAt(every(60, 60, 400), {unknown1, full2}),
       {{120, {notRepeating(unknown1, 120)}}}},
      {"free-space reason joins at N=50",
       200,
       [](int t) {
         return std::pair{stopped, t < 50 ? stopped : SlotState{"STOP", 5min}};
       },
       joinAt50,
       {{49, {notRepeating(notRecording, 49)}},
        {50, {notRepeating(notRecording, 50), notAlerting(full2, 50, 60)}},
        {60, {notRepeating(notRecording, 60)}}}},
      {"unknown reason joins at N=100",
       400,
       [](int t) {
         return std::pair{t < 100 ? stopped : unknownSlot, stopped};
       },
       joinAt100,
       {{100, {notRepeating(unknown1, 100), notRepeating(notRecording, 100)}},
        {135, {notRepeating(unknown1, 135)}},
        {359, {notRepeating(unknown1, 359), notRepeating(notRecording, 359)}},
        {360, {notRepeating(notRecording, 360)}}}},
      {"failing and passing on alternate ticks",
       400,
       [](int t) {
         // Each passing tick resets the count, so it never gets beyond 1 and the threshold of 15
         // is never reached, even after 400 ticks.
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

using WatchPass = testing_support::StatusTableTest;

// Which ticks an alert is due on, and the lines of the reasons not alerted on each tick; what
// the alert says is alert's (tests/alert).
TEST_F(WatchPass, SchedulesAlertsFromTheFailureCount) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // Declared per scenario, outside the tick loop: the count must build up over the ticks but not
    // leak into the next scenario.
    CheckResult result;
    std::vector<Due> due;
    std::map<int, std::vector<std::string>> lines;
    for (int tick = 1; tick <= s.ticks; ++tick) {
      lines[tick];  // a tick that prints nothing still has an entry
      auto [slot1, slot2] = s.table(tick);
      setSlots(slot1, slot2);
      // One due reason is enough for pass to return true; the reasons stored are those of the
      // whole evaluation.
      if (pass(result, [&](std::string_view line) { lines[tick].emplace_back(line); })) {
        due.push_back({tick, reasonsOf(result)});
      }
    }
    EXPECT_EQ(due, s.due);
    // Only the ticks a scenario names are compared; lines printed on other ticks go unchecked.
    for (const auto& [tick, expected] : s.linesAt) {
      EXPECT_EQ(lines[tick], expected) << "tick " << tick;
    }
  }
}

TEST_F(WatchPass, StaysQuietWhileHealthy) {
  setSlots(recording, stopped);
  CheckResult result;
  std::vector<std::string> lines;
  EXPECT_FALSE(pass(result, [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(lines.empty());
}
