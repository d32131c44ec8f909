#include "base/wall_clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Read in 64 bits, it tells the same time as the standard clock does today.
TEST(WallClock, TellsTheSystemsTime) {
  const auto before = std::chrono::system_clock::now();
  const auto now = base::wallClockNow();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before - 1ms);
  EXPECT_LE(now, after + 1ms);
}

}  // namespace
