// A person's acknowledgement over many ticks: the repeats stop, the first alert of a failure
// and every new problem still go out, and nothing quiets the watch for more than 12 hours.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "support/status_table.h"

using namespace monitor;
using namespace std::chrono_literals;

namespace {

struct SlotAnswer {
  std::string state;
  std::chrono::nanoseconds remaining = 2h;
};

class Acknowledging : public testing_support::StatusTableTest {
 protected:
  // Tick n, one second after tick n - 1: both slots answer as `states` says for it, the pass
  // judges the table, and `before` may act first (a press of the button).
  void run(int ticks, const std::function<std::pair<SlotAnswer, SlotAnswer>(int)>& states,
           const std::function<void(int)>& before = {}) {
    for (int n = 1; n <= ticks; ++n, ++tick_) {
      const auto [one, two] = states(tick_);
      const SlotAnswer answers[] = {one, two};
      for (int i = 0; i < 2; ++i) {
        auto& slot = table_.slots[i];
        slot.state = console::stateFromWord(answers[i].state);
        slot.remaining = answers[i].remaining;
        slot.stateAnswered = slot.remainingAnswered = table_.polls;
      }
      if (before) before(tick_);
      const auto found = watchPass(memory_, table_, "192.168.1.50", now(), sink());
      if (found.alertDue) due_.push_back(tick_);
      ++table_.polls;
    }
  }
  Acknowledged press() {
    return acknowledge(memory_.acknowledged, memory_.check, memory_.alerting, now(), sink());
  }
  base::Clock::time_point now() const { return base::Clock::time_point(1h) + tick_ * 1s; }
  base::LineSink sink() {
    return [this](base::Level level, std::string_view line) {
      if (level == base::Level::notice) notices_.push_back({tick_, std::string(line)});
    };
  }

  static std::pair<SlotAnswer, SlotAnswer> stopped(int) { return {{"STOP"}, {"STOP"}}; }

  LoopMemory memory_;
  int tick_ = 1;
  std::vector<int> due_;
  std::vector<std::pair<int, std::string>> notices_;
};

const std::string kStarted =
    "Alerts acknowledged: no repeats for NOT_RECORDING until a check finds no problem or "
    "another problem appears, for 12h0m0s at most";

TEST_F(Acknowledging, StopsTheRepeatsUntilACheckFindsNoProblemAndTheNextFailureAlertsAtOnce) {
  run(20, stopped);
  EXPECT_EQ(press(), Acknowledged::started);
  EXPECT_EQ(press(), Acknowledged::already);
  EXPECT_TRUE(memory_.acknowledged);
  run(380, stopped);  // to tick 400: the repeats at 75, 135, ... held back
  run(1, [](int) { return std::pair<SlotAnswer, SlotAnswer>{{"REC"}, {"STOP"}}; });
  EXPECT_FALSE(memory_.acknowledged);
  run(20, stopped);  // a new failure from tick 402: its first alert on its 15th check
  EXPECT_EQ(due_, (std::vector<int>{15, 416}));
  EXPECT_EQ(notices_,
            (std::vector<std::pair<int, std::string>>{
                {21, kStarted}, {401, "Acknowledgement over: a check found no problem"}}));
}

TEST_F(Acknowledging, IsIgnoredBeforeTheFirstAlertOfAFailureAndWithoutOne) {
  EXPECT_EQ(press(), Acknowledged::nothingAlerting);
  run(10, stopped);
  EXPECT_EQ(press(), Acknowledged::nothingAlerting);  // nobody has been told yet
  run(70, stopped);
  EXPECT_EQ(due_, (std::vector<int>{15, 75}));
  EXPECT_FALSE(memory_.acknowledged);
  EXPECT_TRUE(notices_.empty());
}

// A card getting full while the stopped recording is acknowledged: the acknowledgement ends,
// and the schedule goes on with the running count for every reason.
TEST_F(Acknowledging, ANewProblemEndsItAndAlertsOnItsSchedule) {
  run(20, stopped);
  ASSERT_EQ(press(), Acknowledged::started);
  run(120, [](int n) {  // to tick 140
    return std::pair<SlotAnswer, SlotAnswer>{{"STOP", n >= 100 ? 5min : 2h}, {"STOP"}};
  });
  EXPECT_EQ(due_, (std::vector<int>{15, 100 + 20, 135}));
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1], (std::pair<int, std::string>{
                             100,
                             "Acknowledgement over: a new problem, FREE_SPACE_LOW on slot 1, "
                             "alerts on its schedule"}));
}

// The same kind on another slot is another problem, too.
TEST_F(Acknowledging, TheSameKindOnTheOtherSlotIsANewProblem) {
  const auto full = [](int n) {
    return std::pair<SlotAnswer, SlotAnswer>{{"REC", 5min}, {"STOP", n >= 100 ? 5min : 2h}};
  };
  run(70, full);
  ASSERT_EQ(press(), Acknowledged::started);
  run(60, full);  // to tick 130
  EXPECT_EQ(due_, (std::vector<int>{60, 120}));
  EXPECT_EQ(
      notices_.back().second,
      "Acknowledgement over: a new problem, FREE_SPACE_LOW on slot 2, alerts on its schedule");
}

TEST_F(Acknowledging, EndsAfterTwelveHoursHoweverLongTheFailureLasts) {
  run(20, stopped);
  ASSERT_EQ(press(), Acknowledged::started);  // at tick 21, before its pass
  run(12 * 3600 + 100, stopped);
  // Over on the pass twelve hours after the press, then the next repeat on the grid.
  const int over = 21 + 12 * 3600;
  EXPECT_EQ(notices_.back(),
            (std::pair<int, std::string>{over,
                                         "Acknowledgement over: 12h0m0s have passed, the alerts "
                                         "repeat again"}));
  EXPECT_EQ(due_, (std::vector<int>{15, 43275}));
  EXPECT_GE(43275, over);
}

}  // namespace
