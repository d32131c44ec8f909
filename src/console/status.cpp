#include "console/status.h"

#include "base/duration.h"

namespace console {

std::string_view stateText(SlotState state) {
  for (const auto& [known, word] : kStateWords) {
    if (known == state) return word;
  }
  return kStateWords.back().word;  // "UNKNOWN", for a value outside the enumeration
}

SlotState stateFromWord(std::string_view word) {
  // The console's own word "UNKNOWN" is no known state either.
  for (const auto& [known, text] : kStateWords) {
    if (text == word) return known;
  }
  return SlotState::unknown;
}

std::string remainingText(const std::optional<std::chrono::nanoseconds>& remaining) {
  return base::formatDuration(remaining.value_or(std::chrono::nanoseconds(-1)));
}

}  // namespace console
