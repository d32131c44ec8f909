/*
 * Reads std::chrono::steady_clock behind the Clock interface, through one shared instance built on
 * first use.
 */
#include "base/clock.h"

namespace base {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace base
