// The loop's tick over time: a console that goes dark is judged as one that never answered,
// and the log says so once; what the service reports about itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "support/status_table.h"

using namespace monitor;
using testing_support::reading;
using testing_support::reasonsOf;

using namespace std::chrono_literals;

namespace {

const std::string host = "192.168.1.50";
const std::string silentLine =
    "No answer from the WING at 192.168.1.50 for 10s: its card slots count as unknown";
const std::string againLine = "The WING at 192.168.1.50 answers again";
const std::vector<std::string> unknownsAndNotRecording = {
    "{true UNKNOWN 1 1m0s 5m0s}", "{true UNKNOWN 2 1m0s 5m0s}", "{true NOT_RECORDING -1 15s 1m0s}"};

// Both slots answer, as the reply handler stamps them: with the polls sent so far.
void answer(console::Status& table, const std::string& state1, const std::string& state2) {
  const std::string states[] = {state1, state2};
  for (int i = 0; i < 2; ++i) {
    auto& slot = table.slots[i];
    slot.state = console::stateFromWord(states[i]);
    slot.remaining = 2h;
    slot.stateAnswered = slot.remainingAnswered = table.polls;
  }
}

using WatchPass = testing_support::StatusTableTest;

TEST_F(WatchPass, AConsoleGoneDarkAlertsLikeASilentOneAndTheLogSaysWhy) {
  answer(table_, "REC", "REC");  // the answers to the poll before tick 1
  LoopMemory memory;
  std::vector<std::pair<int, std::string>> printed;
  std::vector<std::pair<int, std::vector<std::string>>> alerts;  // the due tick's reasons
  std::vector<bool> answering;
  for (int tick = 1; tick <= 40; ++tick) {
    if (tick >= 35) answer(table_, "REC", "STOP");  // back, and it answers before the read
    const auto found = watchPass(memory, table_, host, {}, [&](std::string_view line) {
      printed.push_back({tick, std::string(line)});
    });
    if (found.alertDue) alerts.push_back({tick, reasonsOf(memory.check)});
    ++table_.polls;  // the tick's poll, which nobody answers
    answering.push_back(found.seen.answering);
  }

  // Ten quiet ticks on the last answers, then the line and the count from 1.
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[0], (std::pair<int, std::string>{11, silentLine}));
  EXPECT_EQ(printed[1].first, 11);
  EXPECT_EQ(
      printed[1].second,
      "Not alerting for reason {true UNKNOWN 1 1m0s 5m0s}, only 1 iterations passed, need 60");
  // The fifteenth failing evaluation has the silent console's alert due.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, 25);
  EXPECT_EQ(alerts[0].second, unknownsAndNotRecording);
  // Back: one line, and a passing evaluation ends the count.
  std::vector<std::pair<int, std::string>> fromTick35;
  for (const auto& p : printed) {
    if (p.first >= 35) fromTick35.push_back(p);
  }
  EXPECT_EQ(fromTick35, (std::vector<std::pair<int, std::string>>{{35, againLine}}));
  EXPECT_TRUE(memory.check.ok);
  EXPECT_EQ(memory.check.failingChecks, 0);
  EXPECT_TRUE(answering[9]);
  EXPECT_FALSE(answering[10]);
  EXPECT_TRUE(answering[34]);
}

// However long no tick came, a table nobody polled meanwhile is not judged silent.
TEST_F(WatchPass, NoPollsNoSilence) {
  answer(table_, "REC", "REC");
  LoopMemory memory;
  std::vector<std::string> printed;
  for (int tick = 1; tick <= 30; ++tick) {
    watchPass(memory, table_, host, {}, [&](std::string_view line) { printed.emplace_back(line); });
  }
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(memory.check.ok);
}

// The lines of a console silent from start stay those of the plain pass, tick for tick.
TEST_F(WatchPass, ASilentConsoleFromStartSaysNothingNew) {
  setSlots({"UNKNOWN", -1ns}, {"UNKNOWN", -1ns});
  std::vector<std::string> plain, watched;
  CheckResult check;
  LoopMemory memory;
  for (int tick = 1; tick <= 70; ++tick) {
    pass(check, [&](std::string_view line) { plain.emplace_back(line); });
    watchPass(memory, table_, host, {}, [&](std::string_view line) { watched.emplace_back(line); });
    ++table_.polls;
  }
  EXPECT_EQ(watched, plain);
  // A reason that is due prints no line: one on tick 15, two on tick 60.
  EXPECT_EQ(plain.size(), 70u * 3u - 3u);
}

// Alerting follows the schedule, not the first failing check: on from the check on which an
// alert was first due, through the checks between repeats and a reason that joins, off at the
// first check without a problem.
TEST_F(WatchPass, AlertingFromTheFirstDueAlertUntilTheFirstGoodCheck) {
  LoopMemory memory;
  std::vector<int> alertedAt, alertingAt;
  std::vector<std::pair<base::Level, std::string>> lines;
  for (int tick = 1; tick <= 40; ++tick) {
    if (tick == 1) answer(table_, "STOP", "STOP");
    if (tick == 20) table_.slots[0].remaining = 5min;  // a low card joins the failure
    if (tick == 30) answer(table_, "REC", "REC");
    if (tick == 32) answer(table_, "STOP", "STOP");  // a new failure counts from 1 again
    const auto found =
        watchPass(memory, table_, host, {}, [&](base::Level level, std::string_view line) {
          lines.push_back({level, std::string(line)});
        });
    if (found.alertDue) alertedAt.push_back(tick);
    if (memory.alerting) alertingAt.push_back(tick);
  }
  EXPECT_EQ(alertedAt, (std::vector<int>{15}));
  std::vector<int> expected;
  for (int tick = 15; tick <= 29; ++tick) expected.push_back(tick);
  EXPECT_EQ(alertingAt, expected);
  // The routine lines are debug, the alert is not.
  for (const auto& [level, line] : lines) {
    const bool routine = line.starts_with("Not alerting") || line.starts_with("Not yet repeating");
    EXPECT_EQ(level == base::Level::debug, routine) << line;
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const auto& l) { return l.second.starts_with("Not yet repeating"); }));
}

TEST(ServiceSummary, SaysWhatItWatchesAtTheGranularityOfMinutes) {
  struct Case {
    console::Reading seen;
    bool broker;
    std::string text;
  } cases[] = {
      {reading(true, {"REC", 118min + 30s}, {"STOP", -1ns}), true,
       "watching the WING at 192.168.1.50: slot 1 REC 1h58m left, slot 2 STOP; broker connected"},
      {reading(true, {"PAUSE", 59min + 59s}, {"UNKNOWN", 2h}), false,
       "watching the WING at 192.168.1.50: slot 1 PAUSE 59m left, slot 2 UNKNOWN 2h0m left; "
       "broker reconnecting"},
      {reading(false, {"UNKNOWN", -1ns}, {"UNKNOWN", -1ns}), true,
       "watching the WING at 192.168.1.50: no answer; broker connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceSummary(host, c.seen, c.broker), c.text);
}

}  // namespace
