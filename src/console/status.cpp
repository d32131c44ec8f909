/*
 * Translates card-slot states to and from the console's words through one table searched in both
 * directions, and prints remaining times for the log.
 */
#include "console/status.h"

#include <array>
#include <utility>

#include "base/duration.h"

namespace console {

namespace {

// A state without a row here prints as "UNKNOWN", and its word reads back as UNKNOWN.
constexpr std::array<std::pair<WingStatusWLiveState, std::string_view>, 5> kStates = {{
    {WingStatusWLiveState::REC, "REC"},
    {WingStatusWLiveState::PLAY, "PLAY"},
    {WingStatusWLiveState::PAUSE, "PAUSE"},
    {WingStatusWLiveState::STOP, "STOP"},
    {WingStatusWLiveState::UNKNOWN, "UNKNOWN"},
}};

}  // namespace

std::string_view wingStateText(WingStatusWLiveState state) {
  for (const auto& [known, text] : kStates) {
    if (known == state) return text;
  }
  return "UNKNOWN";
}

WingStatusWLiveState wingStateFromWord(std::string_view word) {
  // The console's own word "UNKNOWN" is no known state either.
  for (const auto& [known, text] : kStates) {
    // The match is exact, case included: "REC" is known, "rec" gives UNKNOWN.
    if (text == word) return known;
  }
  return WingStatusWLiveState::UNKNOWN;
}

std::string wingRemainingText(const std::optional<std::chrono::nanoseconds>& remaining) {
  return base::formatDuration(remaining.value_or(std::chrono::nanoseconds(-1)));
}

}  // namespace console
