// Answers expire: the reply handler stamps what it sets, and the table reads as before any
// answer once a value has not been refreshed for ten seconds.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "console/console.h"
#include "monitor/status_fixture.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = base::Clock::time_point;

const TimePoint t0 = TimePoint{} + 1h;

std::array<WingStatusWLiveSlot, 2> answeredAt(std::optional<TimePoint> state,
                                              std::optional<TimePoint> remaining) {
  std::array<WingStatusWLiveSlot, 2> slots;
  slots[0] = {.Slot = 1, .State = "REC", .Remaining = 2h, .Current = -1ns};
  slots[1] = {.Slot = 2, .State = "STOP", .Remaining = 3h, .Current = -1ns};
  slots[0].StateAnswered = state;
  slots[0].RemainingAnswered = remaining;
  return slots;
}

TEST(AnswerExpiry, EachFieldReadsAsBeforeAnyAnswerTenSecondsAfterItsLastAnswer) {
  struct Case {
    const char* name;
    std::optional<TimePoint> stateAt, remainingAt;
    TimePoint readAt;
    std::string state;
    std::chrono::nanoseconds remaining;
    bool answering;
  } cases[] = {
      {"both fresh", t0, t0, t0, "REC", 2h, true},
      {"just under ten seconds", t0, t0, t0 + 10s - 1ns, "REC", 2h, true},
      {"ten seconds", t0, t0, t0 + 10s, "UNKNOWN", -1ns, false},
      {"state stale alone", t0, t0 + 5s, t0 + 10s, "UNKNOWN", 2h, true},
      {"remaining stale alone", t0 + 5s, t0, t0 + 10s, "REC", -1ns, true},
      // Values no answer set are the start values; there is nothing to expire.
      {"never answered", std::nullopt, std::nullopt, t0 + 1h, "REC", 2h, false},
  };
  for (const auto& c : cases) {
    const auto reading = wingFreshStatus(answeredAt(c.stateAt, c.remainingAt), c.readAt);
    EXPECT_EQ(reading.WLiveSlots[0].State, c.state) << c.name;
    EXPECT_EQ(reading.WLiveSlots[0].Remaining, c.remaining) << c.name;
    EXPECT_EQ(reading.Answering, c.answering) << c.name;
    // The other slot and the slot numbers are left alone.
    EXPECT_EQ(reading.WLiveSlots[0].Slot, 1) << c.name;
    EXPECT_EQ(reading.WLiveSlots[1].State, "STOP") << c.name;
    EXPECT_EQ(reading.WLiveSlots[1].Remaining, 3h) << c.name;
  }
}

// Each case puts the table back as it found it.
using AnswerStamps = StatusTableTest;

TEST_F(AnswerStamps, TheHandlerStampsOnlyTheFieldItSets) {
  wingRecvMsgAt({"/cards/wlive/2/$stat/state", {std::string("REC")}}, t0);
  wingRecvMsgAt({"/cards/wlive/2/$stat/sdfree", {std::string(""), std::int32_t{0}, 600000.0f}},
                t0 + 3s);
  // An answer that does not fit sets nothing, so it refreshes nothing either.
  wingRecvMsgAt({"/cards/wlive/2/$stat/state", {std::int32_t{1}}}, t0 + 9s);
  wingRecvMsgAt({"/cards/wlive/2/$stat/etime", {}}, t0 + 9s);
  {
    std::lock_guard lock(wingStatusMutex);
    EXPECT_EQ(wingStatus.WLiveSlots[1].StateAnswered, t0);
    EXPECT_EQ(wingStatus.WLiveSlots[1].RemainingAnswered, t0 + 3s);
  }
  const auto slot2 = [](TimePoint at) { return wingReadStatus(at).WLiveSlots[1]; };
  EXPECT_EQ(slot2(t0 + 10s).State, "UNKNOWN");
  EXPECT_EQ(slot2(t0 + 10s).Remaining, 10min);
  EXPECT_EQ(slot2(t0 + 13s).Remaining, -1ns);

  // The plain handler stamps with the process's steady clock.
  const auto before = base::steadyClock().now();
  wingRecvMsg({"/cards/wlive/1/$stat/state", {std::string("STOP")}});
  const auto after = base::steadyClock().now();
  std::lock_guard lock(wingStatusMutex);
  ASSERT_TRUE(wingStatus.WLiveSlots[0].StateAnswered);
  EXPECT_GE(*wingStatus.WLiveSlots[0].StateAnswered, before);
  EXPECT_LE(*wingStatus.WLiveSlots[0].StateAnswered, after);
}

}  // namespace
