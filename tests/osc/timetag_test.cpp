/*
 * Checks the conversions between 64-bit time tags and system clock times: how long to wait for a
 * tag, and which tag stands for a moment. The tests pass in a fixed `now`, so results don't depend
 * on when they run. The last test feeds one conversion's output to the other.
 */
#include <gtest/gtest.h>

#include "osc/timetag.h"

namespace osc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2024-01-01 00:00:00 UTC
const Clock::time_point now = Clock::time_point(1704067200s);
// Seconds since 1900 fill the high 32 bits, the fraction the low 32.
constexpr std::uint64_t ntpNow = (1704067200ull + 2208988800ull) << 32;

TEST(TimeTagDelay, ImmediateAndPastTagsDoNotWait) {
  EXPECT_EQ(timeTagDelay(TimeTag{0}, now), 0ns);
  EXPECT_EQ(timeTagDelay(TimeTag{1}, now), 0ns);
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow}, now), 0ns);
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow - (5ull << 32)}, now), 0ns);
  EXPECT_EQ(timeTagDelay(TimeTag{2}, now), 0ns);  // 1900, long past
}

TEST(TimeTagDelay, FutureTagWaitsUntilItsMoment) {
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow + (5ull << 32)}, now), 5s);
  // Half a second in the fraction; a quarter-second-and-a-bit truncates to whole nanoseconds.
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow + (1ull << 31)}, now), 500ms);
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow + 1}, now), 0ns);  // 0.23 ns truncates to 0
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow + 5}, now), 1ns);  // 1.16 ns
  EXPECT_EQ(timeTagDelay(TimeTag{ntpNow + (2ull << 32)}, now + 1500ms), 500ms);
}

TEST(TimeTagFromTime, ReadsBackToTheSameNanosecond) {
  // 1 ns is 4.29 units; cut to 4, it would read back as 0 ns, so the fraction must round up.
  for (auto offset : {0ns, 1ns, 999'999'999ns, 123'456'789ns}) {
    const TimeTag tag = timeTagFromTime(now + 3s + offset);
    EXPECT_EQ(tag.value >> 32, (ntpNow >> 32) + 3);
    EXPECT_EQ(timeTagDelay(tag, now), 3s + offset);
  }
}

}  // namespace
}  // namespace osc
