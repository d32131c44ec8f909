#include "base/rate_limit.h"

#include <algorithm>

#include "base/log.h"

namespace base {

RateLimit::RateLimit(int burst, std::chrono::nanoseconds interval, Clock clock)
    : interval_(interval), slack_(interval * (std::max(burst, 1) - 1)), clock_(std::move(clock)) {}

RateLimit::Admission RateLimit::admit() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto full = std::max(full_, now);
  if (full - now > slack_) {
    ++leftOut_;
    return {false, 0};
  }
  full_ = full + interval_;
  const std::uint64_t leftOut = leftOut_;
  leftOut_ = 0;
  return {true, leftOut};
}

std::uint64_t RateLimit::takeLeftOut() {
  std::lock_guard lock(mutex_);
  const std::uint64_t leftOut = leftOut_;
  leftOut_ = 0;
  return leftOut;
}

LimitedLines::LimitedLines(std::string kind, int burst, std::chrono::nanoseconds interval,
                           RateLimit::Clock clock)
    : kind_(std::move(kind)), limit_(burst, interval, std::move(clock)) {}

void LimitedLines::print(const std::function<std::string()>& makeLine) {
  const RateLimit::Admission admission = limit_.admit();
  if (!admission.admitted) return;
  if (admission.leftOut == 0) {
    printLine(makeLine());
  } else {
    printLine(leftOutLine(admission.leftOut) + "\n" + makeLine());
  }
}

void LimitedLines::flush() {
  if (const std::uint64_t leftOut = limit_.takeLeftOut(); leftOut > 0) {
    printLine(leftOutLine(leftOut));
  }
}

std::string LimitedLines::leftOutLine(std::uint64_t count) const {
  return "... " + std::to_string(count) + " similar lines left out (" + kind_ + ")";
}

}  // namespace base
