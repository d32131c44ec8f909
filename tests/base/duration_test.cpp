/*
 * Pins the text that base::formatDuration gives for a table of nanosecond counts, from zero
 * through the sub-second units to both ends of the 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The minimum has no positive counterpart in 64 bits, so its text ends in 808s where the
  // maximum's ends in 807s.
  const Case cases[] = {
      {15s, "15s"},
      {60s, "1m0s"},
      {300s, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {1500us, "1.5ms"},
      {20us, "20µs"},
      {1001ns, "1.001µs"},
      {7ns, "7ns"},
      {999ns, "999ns"},
      {0ns, "0s"},
      {-1min, "-1m0s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::formatDuration(c.d), c.text) << c.d.count() << "ns";
  }
}
