#include "base/rate_limit.h"

#include <string>

#include <gtest/gtest.h>

#include "support/stdout_pipe.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
  TimePoint now = TimePoint(1000s);
  base::RateLimit::Clock clock() {
    return [this] { return now; };
  }
};

// Admits `n` in a row at the clock's present time and returns how many got through.
int admitted(base::RateLimit& limit, int n) {
  int through = 0;
  for (int i = 0; i < n; ++i) through += limit.admit().admitted ? 1 : 0;
  return through;
}

TEST(RateLimit, BurstThenOneEachIntervalCountingWhatWasRefused) {
  FakeClock time;
  base::RateLimit limit(5, 200ms, time.clock());
  EXPECT_EQ(admitted(limit, 5), 5);
  EXPECT_FALSE(limit.admit().admitted);
  EXPECT_FALSE(limit.admit().admitted);

  time.now += 199ms;
  EXPECT_FALSE(limit.admit().admitted);
  time.now += 1ms;
  const auto next = limit.admit();
  EXPECT_TRUE(next.admitted);
  EXPECT_EQ(next.leftOut, 3u);  // and the count starts over
  EXPECT_FALSE(limit.admit().admitted);

  // A long quiet spell refills the bucket to its burst, not beyond.
  time.now += 1h;
  const auto first = limit.admit();
  EXPECT_TRUE(first.admitted);
  EXPECT_EQ(first.leftOut, 1u);
  EXPECT_EQ(admitted(limit, 10), 4);
}

TEST(RateLimit, SteadyUseAtTheRateIsNeverRefused) {
  FakeClock time;
  base::RateLimit limit(5, 200ms, time.clock());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(limit.admit().admitted) << i;
    time.now += 200ms;
  }
}

// One a minute after the first, as for a sender that is not the console.
TEST(RateLimit, BurstOfOneIsTheFirstThenOnePerInterval) {
  FakeClock time;
  base::RateLimit limit(1, 60s, time.clock());
  EXPECT_TRUE(limit.admit().admitted);
  time.now += 59s;
  EXPECT_FALSE(limit.admit().admitted);
  time.now += 1s;
  EXPECT_TRUE(limit.admit().admitted);
  EXPECT_FALSE(limit.admit().admitted);
}

// The report of what was left out is itself a line under the limit: it waits for room, and
// then comes once.
TEST(RateLimit, LeftOutCountIsTakenWhenTheLimitAllowsALine) {
  FakeClock time;
  base::RateLimit limit(2, 1s, time.clock());
  EXPECT_EQ(limit.takeLeftOut(), 0u);  // nothing left out: no line, no room used
  EXPECT_EQ(admitted(limit, 5), 2);
  EXPECT_EQ(limit.takeLeftOut(), 0u);  // no room yet
  time.now += 1s;
  EXPECT_EQ(limit.takeLeftOut(), 3u);
  EXPECT_EQ(limit.takeLeftOut(), 0u);
  EXPECT_FALSE(limit.admit().admitted);  // the report took the room
}

TEST(LimitedLines, ReportsWhatWasLeftOutBeforeTheNextLineOrOnFlush) {
  FakeClock time;
  base::LimitedLines lines("Dropped thing", 2, 1s, time.clock());
  int built = 0;
  testing_support::StdoutPipe pipe;
  for (int i = 0; i < 6; ++i) {
    lines.print([&] { return "line " + std::to_string(++built); });
  }
  time.now += 1s;
  lines.print([&] { return "line " + std::to_string(++built); });
  lines.print([&] { return "line " + std::to_string(++built); });
  lines.flush();  // no room
  time.now += 1s;
  lines.flush();
  lines.flush();
  EXPECT_EQ(pipe.text(),
            "line 1\nline 2\n"
            "... 4 similar lines left out (Dropped thing)\nline 3\n"
            "... 1 similar lines left out (Dropped thing)\n");
  EXPECT_EQ(built, 3);  // refused lines are never built
}

}  // namespace
