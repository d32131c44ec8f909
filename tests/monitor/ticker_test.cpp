#include "base/ticker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Time moves only when the ticker sleeps (it jumps to the deadline, plus a fixed
// oversleep to mimic a scheduler that wakes late) or when the test advances it.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(std::chrono::nanoseconds oversleep = 0ns) : oversleep_(oversleep) {}
  time_point now() override { return now_; }
  bool sleepUntil(time_point deadline, std::unique_lock<std::mutex>&, std::condition_variable&,
                  const std::function<bool()>& wake) override {
    if (wake()) return false;
    if (deadline > now_) now_ = deadline + oversleep_;
    return true;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::nanoseconds sinceStart() const { return now_ - time_point{}; }

 private:
  time_point now_{};
  std::chrono::nanoseconds oversleep_;
};

}  // namespace

TEST(Ticker, TicksOnTheGridAndDropsMissedTicks) {
  struct Step {
    std::chrono::nanoseconds workBeforeWait;  // how long the waiter was busy
    std::chrono::nanoseconds tickAt;          // clock reading when wait() returns
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"punctual waiter gets every grid point, none at creation",
       {{0ms, 1s}, {0ms, 2s}, {300ms, 3s}, {999ms, 4s}}},
      {"waiter late by 3.5 periods gets one tick at once, then the grid",
       {{0ms, 1s}, {3500ms, 4500ms}, {0ms, 5s}, {0ms, 6s}}},
      {"a pass that overruns its second takes the pending tick at once",
       {{0ms, 1s}, {1300ms, 2300ms}, {0ms, 3s}}},
      {"late before the first tick", {{2500ms, 2500ms}, {0ms, 3s}}},
      {"waiting exactly on a grid point takes that point", {{0ms, 1s}, {1s, 2s}, {0ms, 3s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    base::Ticker ticker(1s, clock);
    for (const Step& step : c.steps) {
      clock.advance(step.workBeforeWait);
      ASSERT_TRUE(ticker.wait());
      EXPECT_EQ(clock.sinceStart(), step.tickAt);
    }
  }
}

TEST(Ticker, DoesNotDriftOverManyTicks) {
  // Work inside each tick and a clock that wakes late must not push the grid.
  FakeClock clock(7ms);
  base::Ticker ticker(1s, clock);
  for (int k = 1; k <= 10'000; ++k) {
    clock.advance(123ms);
    ASSERT_TRUE(ticker.wait());
    ASSERT_EQ(clock.sinceStart(), k * 1s + 7ms) << "tick " << k;
  }
}

TEST(Ticker, StopEndsWaiting) {
  FakeClock clock;
  base::Ticker ticker(1s, clock);
  clock.advance(5s);  // a tick is pending
  ticker.stop();
  EXPECT_FALSE(ticker.wait());
  EXPECT_FALSE(ticker.wait());
}

TEST(Ticker, StopWakesABlockedWaiter) {
  base::Ticker ticker(1h);
  auto waited = std::async(std::launch::async, [&] { return ticker.wait(); });
  std::this_thread::sleep_for(20ms);  // let the waiter block; stopping earlier is fine too
  ticker.stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}
