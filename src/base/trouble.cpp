/*
 * Two flags divide the work: pacing_ lets goesOn() hold back repeats, and told_ decides whether
 * over() has an end to report.
 */
#include "base/trouble.h"

#include <utility>

namespace base {

Trouble::Trouble(Clock& clock, LineSink print) : clock_(clock), print_(std::move(print)) {}

void Trouble::goesOn(const std::function<std::string()>& makeLine,
                     std::optional<std::string_view> reason) {
  const auto now = clock_.now();
  if (pacing_ && reason_ == reason && now - toldAt_ < kTroubleInterval) return;
  print_(makeLine(), Level::warning);
  told_ = true;
  pacing_ = true;
  // Keeps a copy, so the caller's view need not outlive the call.
  reason_ = reason;
  toldAt_ = now;
}

void Trouble::tell(std::string_view line) {
  print_(line, Level::warning);
  told_ = true;
  pacing_ = false;
}

void Trouble::over(const std::function<std::string()>& makeLine) {
  if (told_) print_(makeLine(), Level::notice);
  told_ = false;
  pacing_ = false;
}

}  // namespace base
