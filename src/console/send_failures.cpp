/*
 * Turns the outcome of each poll into at most one line, remembering whether requests are failing
 * and when that was last said.
 */
#include "console/send_failures.h"

namespace console {

WingSendFailures::WingSendFailures(std::string consoleHost, base::Clock& clock)
    : consoleHost_(std::move(consoleHost)), clock_(clock) {}

std::optional<std::string> WingSendFailures::polled(const std::error_code& firstError) {
  const auto now = clock_.now();
  if (!firstError) {
    if (!failing_) return std::nullopt;
    failing_ = false;
    return "Requests to the WING at " + consoleHost_ + " go out again";
  }
  // The interval runs from the last printed line: after one at 0 s, a failure at 59 s is silent
  // and one at 60 s is told. A failure after a recovery is told at once.
  if (failing_ && now - lastLine_ < wingReportInterval) return std::nullopt;
  failing_ = true;
  lastLine_ = now;
  return "Cannot send requests to the WING at " + consoleHost_ + ": " + firstError.message();
}

}  // namespace console
