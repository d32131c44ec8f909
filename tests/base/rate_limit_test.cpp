#include "base/rate_limit.h"

#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/stdout_pipe.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;

// Admits `n` in a row at the clock's present time and returns how many got through.
int admitted(base::RateLimit& limit, int n) {
  int through = 0;
  for (int i = 0; i < n; ++i) through += limit.admit().admitted ? 1 : 0;
  return through;
}

TEST(RateLimit, BurstThenOneEachIntervalCountingWhatWasRefused) {
  ManualClock clock;
  base::RateLimit limit(5, 200ms, clock);
  EXPECT_EQ(admitted(limit, 5), 5);
  EXPECT_FALSE(limit.admit().admitted);
  EXPECT_FALSE(limit.admit().admitted);

  clock.advance(199ms);
  EXPECT_FALSE(limit.admit().admitted);
  clock.advance(1ms);
  const auto next = limit.admit();
  EXPECT_TRUE(next.admitted);
  EXPECT_EQ(next.leftOut, 3u);  // and the count starts over
  EXPECT_FALSE(limit.admit().admitted);

  // A long quiet spell refills the bucket to its burst, not beyond.
  clock.advance(1h);
  const auto first = limit.admit();
  EXPECT_TRUE(first.admitted);
  EXPECT_EQ(first.leftOut, 1u);
  EXPECT_EQ(admitted(limit, 10), 4);
}

TEST(RateLimit, SteadyUseAtTheRateIsNeverRefused) {
  ManualClock clock;
  base::RateLimit limit(5, 200ms, clock);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(limit.admit().admitted) << i;
    clock.advance(200ms);
  }
}

// One a minute after the first, as for a sender that is not the console.
TEST(RateLimit, BurstOfOneIsTheFirstThenOnePerInterval) {
  ManualClock clock;
  base::RateLimit limit(1, 60s, clock);
  EXPECT_TRUE(limit.admit().admitted);
  clock.advance(59s);
  EXPECT_FALSE(limit.admit().admitted);
  clock.advance(1s);
  EXPECT_TRUE(limit.admit().admitted);
  EXPECT_FALSE(limit.admit().admitted);
}

// The report of what was left out is itself a line under the limit: it waits for room, and
// then comes once.
TEST(RateLimit, LeftOutCountIsTakenWhenTheLimitAllowsALine) {
  ManualClock clock;
  base::RateLimit limit(2, 1s, clock);
  EXPECT_EQ(limit.takeLeftOut(), 0u);  // nothing left out: no line, no room used
  EXPECT_EQ(admitted(limit, 5), 2);
  EXPECT_EQ(limit.takeLeftOut(), 0u);  // no room yet
  clock.advance(1s);
  EXPECT_EQ(limit.takeLeftOut(), 3u);
  EXPECT_EQ(limit.takeLeftOut(), 0u);
  EXPECT_FALSE(limit.admit().admitted);  // the report took the room
}

TEST(LimitedLines, ReportsWhatWasLeftOutBeforeTheNextLineOrOnFlush) {
  ManualClock clock;
  base::LimitedLines lines("Dropped thing", clock, {}, 2, 1s, base::Level::warning);
  int built = 0;
  testing_support::StdoutPipe pipe;
  for (int i = 0; i < 6; ++i) {
    lines.print([&] { return "line " + std::to_string(++built); });
  }
  clock.advance(1s);
  lines.print([&] { return "line " + std::to_string(++built); });
  lines.print([&] { return "line " + std::to_string(++built); });
  lines.flush();  // no room
  clock.advance(1s);
  lines.flush();
  lines.flush();
  EXPECT_EQ(pipe.text(),
            "line 1\nline 2\n"
            "... 4 similar lines left out (Dropped thing)\nline 3\n"
            "... 1 similar lines left out (Dropped thing)\n");
  EXPECT_EQ(built, 3);  // refused lines are never built
}

}  // namespace
