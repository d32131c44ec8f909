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
using State = SlotState;

Status answeredAt(std::optional<std::uint64_t> state, std::optional<std::uint64_t> remaining,
                  std::uint64_t polls) {
  Status table;
  table.slots[0] = {.slot = 1, .state = State::rec, .remaining = 2h};
  table.slots[1] = {.slot = 2, .state = State::stop, .remaining = 3h};
  table.slots[0].stateAnswered = state;
  table.slots[0].remainingAnswered = remaining;
  table.polls = polls;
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
      {"both fresh", 5, 5, 5, State::rec, 2h, true},
      {"nine polls since", 5, 5, 14, State::rec, 2h, true},
      {"ten polls since", 5, 5, 15, State::unknown, std::nullopt, false},
      {"state stale alone", 5, 10, 15, State::unknown, 2h, true},
      {"remaining stale alone", 10, 5, 15, State::rec, std::nullopt, true},
      // Values no answer set are the start values; there is nothing to expire.
      {"never answered", std::nullopt, std::nullopt, 3600, State::rec, 2h, false},
      // However long the service was held up, what it did not ask cannot age.
      {"no polls since", 5, 5, 5, State::rec, 2h, true},
  };
  for (const auto& c : cases) {
    const auto reading = readStatus(answeredAt(c.stateAt, c.remainingAt, c.polls));
    EXPECT_EQ(reading.slots[0].state, c.state) << c.name;
    EXPECT_EQ(reading.slots[0].remaining, c.remaining) << c.name;
    EXPECT_EQ(reading.answering, c.answering) << c.name;
    // The other slot and the slot numbers are left alone.
    EXPECT_EQ(reading.slots[0].slot, 1) << c.name;
    EXPECT_EQ(reading.slots[1].state, State::stop) << c.name;
    EXPECT_EQ(reading.slots[1].remaining, 3h) << c.name;
  }
}

TEST(AnswerStamps, TheHandlerStampsOnlyTheFieldItSetsWithThePollsSentSoFar) {
  std::vector<std::string> printed;
  testing_support::ManualClock clock;
  InputLines lines(clock, [&](std::string_view line) { printed.emplace_back(line); });
  Status table;
  table.polls = 7;
  handleReply(table, {"/cards/wlive/2/$stat/state", {std::string("REC")}}, lines);
  table.polls = 10;
  handleReply(table, {"/cards/wlive/2/$stat/sdfree", {std::string(""), std::int32_t{0}, 600000.0f}},
              lines);
  // An answer that does not fit sets nothing, so it refreshes nothing either.
  table.polls = 16;
  handleReply(table, {"/cards/wlive/2/$stat/state", {std::int32_t{1}}}, lines);
  handleReply(table, {"/cards/wlive/2/$stat/etime", {}}, lines);
  EXPECT_EQ(table.slots[1].stateAnswered, 7u);
  EXPECT_EQ(table.slots[1].remainingAnswered, 10u);
  EXPECT_EQ(printed.size(), 1u);  // the unfitting answer

  table.polls = 17;
  EXPECT_EQ(readStatus(table).slots[1].state, State::unknown);
  EXPECT_EQ(readStatus(table).slots[1].remaining, 10min);
  table.polls = 20;
  EXPECT_EQ(readStatus(table).slots[1].remaining, std::nullopt);
}

}  // namespace
