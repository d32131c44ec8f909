// Answers expire: the reply handler stamps what it sets with the polls sent so far, and the
// table reads as before any answer once a value has not been refreshed for ten polls.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "console/console.h"
#include "console/lines.h"
#include "support/manual_clock.h"

using namespace console;

namespace {

using namespace std::chrono_literals;
using State = WingStatusWLiveState;

WingStatus answeredAt(std::optional<std::uint64_t> state, std::optional<std::uint64_t> remaining,
                      std::uint64_t polls) {
  WingStatus table;
  table.WLiveSlots[0] = {.Slot = 1, .State = State::REC, .Remaining = 2h};
  table.WLiveSlots[1] = {.Slot = 2, .State = State::STOP, .Remaining = 3h};
  table.WLiveSlots[0].StateAnswered = state;
  table.WLiveSlots[0].RemainingAnswered = remaining;
  table.Polls = polls;
  return table;
}

TEST(AnswerExpiry, EachFieldReadsAsBeforeAnyAnswerTenPollsAfterItsLastAnswer) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stateAt, remainingAt;
    std::uint64_t polls;
    State state;
    std::optional<std::chrono::nanoseconds> remaining;
    bool answering;
  } cases[] = {
      {"both fresh", 5, 5, 5, State::REC, 2h, true},
      {"nine polls since", 5, 5, 14, State::REC, 2h, true},
      {"ten polls since", 5, 5, 15, State::UNKNOWN, std::nullopt, false},
      {"state stale alone", 5, 10, 15, State::UNKNOWN, 2h, true},
      {"remaining stale alone", 10, 5, 15, State::REC, std::nullopt, true},
      // Values no answer set are the start values; there is nothing to expire.
      {"never answered", std::nullopt, std::nullopt, 3600, State::REC, 2h, false},
      // However long the service was held up, what it did not ask cannot age.
      {"no polls since", 5, 5, 5, State::REC, 2h, true},
  };
  for (const auto& c : cases) {
    const auto reading = wingReadStatus(answeredAt(c.stateAt, c.remainingAt, c.polls));
    EXPECT_EQ(reading.WLiveSlots[0].State, c.state) << c.name;
    EXPECT_EQ(reading.WLiveSlots[0].Remaining, c.remaining) << c.name;
    EXPECT_EQ(reading.Answering, c.answering) << c.name;
    // The other slot and the slot numbers are left alone.
    EXPECT_EQ(reading.WLiveSlots[0].Slot, 1) << c.name;
    EXPECT_EQ(reading.WLiveSlots[1].State, State::STOP) << c.name;
    EXPECT_EQ(reading.WLiveSlots[1].Remaining, 3h) << c.name;
  }
}

TEST(AnswerStamps, TheHandlerStampsOnlyTheFieldItSetsWithThePollsSentSoFar) {
  std::vector<std::string> printed;
  testing_support::ManualClock clock;
  WingInputLines lines(clock, [&](std::string_view line) { printed.emplace_back(line); });
  WingStatus table;
  table.Polls = 7;
  wingRecvMsg(table, {"/cards/wlive/2/$stat/state", {std::string("REC")}}, lines);
  table.Polls = 10;
  wingRecvMsg(table, {"/cards/wlive/2/$stat/sdfree", {std::string(""), std::int32_t{0}, 600000.0f}},
              lines);
  // An answer that does not fit sets nothing, so it refreshes nothing either.
  table.Polls = 16;
  wingRecvMsg(table, {"/cards/wlive/2/$stat/state", {std::int32_t{1}}}, lines);
  wingRecvMsg(table, {"/cards/wlive/2/$stat/etime", {}}, lines);
  EXPECT_EQ(table.WLiveSlots[1].StateAnswered, 7u);
  EXPECT_EQ(table.WLiveSlots[1].RemainingAnswered, 10u);
  EXPECT_EQ(printed.size(), 1u);  // the unfitting answer

  table.Polls = 17;
  EXPECT_EQ(wingReadStatus(table).WLiveSlots[1].State, State::UNKNOWN);
  EXPECT_EQ(wingReadStatus(table).WLiveSlots[1].Remaining, 10min);
  table.Polls = 20;
  EXPECT_EQ(wingReadStatus(table).WLiveSlots[1].Remaining, std::nullopt);
}

}  // namespace
