// Compiled with 64-bit time (see CMakeLists.txt), so that clock_gettime fills in 64 bits of
// seconds on every target.
#include "base/wall_clock.h"

#include <time.h>

namespace base {

static_assert(sizeof(timespec{}.tv_sec) == 8, "this file must be built with 64-bit time");

std::chrono::system_clock::time_point wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace base
