/*
 * Paces log lines by storing one time, the moment the bucket would be full again, instead of a
 * token count. LimitedLines asks RateLimit before it builds a line; refusals add to a counter that
 * the next admitted line, or flush(), reports and clears.
 */
#include "base/rate_limit.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace base {

RateLimit::RateLimit(int burst, std::chrono::nanoseconds interval, Clock& clock)
    : interval_(interval), slack_(interval * (std::max(burst, 1) - 1)), clock_(clock) {}

bool RateLimit::take(Clock::time_point now) {
  // Raising to now drops any credit for idle time, and keeps the subtraction below from starting
  // at time_point::min().
  const auto full = std::max(full_, now);
  // With burst 5 and 200 ms the slack is 800 ms: five calls at one instant see 0, 200, 400, 600
  // and 800 and pass, the sixth sees 1000 and fails.
  if (full - now > slack_) return false;
  full_ = full + interval_;
  return true;
}

RateLimit::Admission RateLimit::admit() {
  const auto now = clock_.now();
  if (!take(now)) {
    ++leftOut_;
    return {false, 0};
  }
  return {true, std::exchange(leftOut_, 0)};
}

std::uint64_t RateLimit::takeLeftOut() {
  const auto now = clock_.now();
  // The zero test comes first so that a flush with nothing to report spends no token.
  if (leftOut_ == 0 || !take(now)) return 0;
  return std::exchange(leftOut_, 0);
}

LimitedLines::LimitedLines(std::string kind, Clock& clock, LineSink sink)
    : LimitedLines(std::move(kind), clock, std::move(sink), kOutsideLineBurst,
                   kOutsideLineInterval, Level::warning) {}

LimitedLines::LimitedLines(std::string kind, Clock& clock, LineSink sink, int burst,
                           std::chrono::nanoseconds interval, Level level)
    : kind_(std::move(kind)),
      limit_(burst, interval, clock),
      sink_(std::move(sink)),
      level_(level) {}

void LimitedLines::emit(const std::string& line) const {
  if (sink_) {
    sink_(line, level_);
  } else {
    printLine(line);
  }
}

void LimitedLines::print(const std::function<std::string()>& makeLine) {
  const RateLimit::Admission admission = limit_.admit();
  if (!admission.admitted) return;
  if (admission.leftOut == 0) {
    emit(makeLine());
  } else {
    emit(leftOutLine(admission.leftOut) + "\n" + makeLine());
  }
}

void LimitedLines::flush() {
  if (const std::uint64_t leftOut = limit_.takeLeftOut(); leftOut > 0) {
    emit(leftOutLine(leftOut));
  }
}

std::string LimitedLines::leftOutLine(std::uint64_t count) const {
  return "... " + std::to_string(count) + " similar lines left out (" + kind_ + ")";
}

}  // namespace base
