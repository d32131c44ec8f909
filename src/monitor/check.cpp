// The health rules applied to the status table.
#include <array>

#include "base/duration.h"
#include "monitor/check.h"

namespace monitor {

using namespace std::chrono_literals;

const std::chrono::nanoseconds minimumFreeSpace = 10min;

std::string_view wingReasonText(WingNotOKReasonType type) {
  switch (type) {
    case WingNotOKReasonType::UNKNOWN:
      return "UNKNOWN";
    case WingNotOKReasonType::NOT_RECORDING:
      return "NOT_RECORDING";
    case WingNotOKReasonType::FREE_SPACE_LOW:
      return "FREE_SPACE_LOW";
  }
  return "UNKNOWN";
}

void wingCheckState(WingCheckResult& wingCheckResult, const console::WingStatusReading& seen) {
  const std::array<console::WingStatusWLiveSlot, 2>& slots = seen.WLiveSlots;
  std::vector<WingNotOKReason> reasons;
  for (const console::WingStatusWLiveSlot& slot : slots) {
    if (slot.State == console::WingStatusWLiveState::UNKNOWN) {
      reasons.push_back(
          {true, WingNotOKReasonType::UNKNOWN, slot.Slot, console::kUnknownStateAlerts});
    }
  }
  bool recording = false;
  for (const console::WingStatusWLiveSlot& slot : slots) {
    recording = recording || slot.State == console::WingStatusWLiveState::REC;
  }
  if (!recording) {
    reasons.push_back({true, WingNotOKReasonType::NOT_RECORDING, -1, console::kNotRecordingAlerts});
  }
  // A slot in an unknown state has no trustworthy remaining time; rule 1 covers it. A card
  // that has not said how much is left counts as having none.
  for (const console::WingStatusWLiveSlot& slot : slots) {
    if (slot.State != console::WingStatusWLiveState::UNKNOWN &&
        slot.Remaining.value_or(-1ns) < minimumFreeSpace) {
      reasons.push_back(
          {false, WingNotOKReasonType::FREE_SPACE_LOW, slot.Slot, console::kFreeSpaceLowAlerts});
    }
  }

  if (reasons.empty()) {
    wingCheckResult.NotOKReasons.clear();
    wingCheckResult.NotOKIterations = 0;
    wingCheckResult.IsOK = true;
    return;
  }
  ++wingCheckResult.NotOKIterations;
  wingCheckResult.IsOK = false;
  wingCheckResult.NotOKReasons = std::move(reasons);
}

std::string formatReason(const WingNotOKReason& reason) {
  std::string text = "{";
  text += reason.Critical ? "true" : "false";
  text += ' ';
  text += wingReasonText(reason.Type);
  text += ' ';
  text += std::to_string(reason.Slot);
  text += ' ';
  text += base::formatDuration(reason.schedule.alertAfter);
  text += ' ';
  text += base::formatDuration(reason.schedule.repeatAfter);
  text += '}';
  return text;
}

}  // namespace monitor
