// The health rules applied to the status table.
#include "monitor/check.h"

#include <array>

#include "base/duration.h"

namespace monitor {

using namespace std::chrono_literals;

// checkState turns one reading into a new list of reasons and carries only the failure count over
// from the previous check, so its caller must pass the same CheckResult on each tick. alertDue
// then measures that count against each reason's schedule, and formatReason writes the reason for
// its log lines. The limit here is strict: 10 minutes left is enough, 9m59s is low.
const std::chrono::nanoseconds minimumFreeSpace = 10min;

std::string_view reasonText(ReasonKind type) {
  switch (type) {
    case ReasonKind::unknown:
      return "UNKNOWN";
    case ReasonKind::notRecording:
      return "NOT_RECORDING";
    case ReasonKind::freeSpaceLow:
      return "FREE_SPACE_LOW";
  }
  return "UNKNOWN";
}

void checkState(CheckResult& checkResult, const console::Reading& seen) {
  const std::array<console::Slot, 2>& slots = seen.slots;
  std::vector<Reason> reasons;
  for (const console::Slot& slot : slots) {
    if (slot.state == console::SlotState::unknown) {
      reasons.push_back({true, ReasonKind::unknown, slot.slot, console::kUnknownStateAlerts});
    }
  }
  // One recording slot is enough. An unknown slot does not count as recording, so two unknown
  // slots give three reasons: UNKNOWN for each and NOT_RECORDING with slot -1.
  bool recording = false;
  for (const console::Slot& slot : slots) {
    recording = recording || slot.state == console::SlotState::rec;
  }
  if (!recording) {
    reasons.push_back({true, ReasonKind::notRecording, -1, console::kNotRecordingAlerts});
  }
  // A slot in an unknown state has no trustworthy remaining time; rule 1 covers it. A card
  // that has not said how much is left counts as having none.
  for (const console::Slot& slot : slots) {
    if (slot.state != console::SlotState::unknown &&
        slot.remaining.value_or(-1ns) < minimumFreeSpace) {
      reasons.push_back({false, ReasonKind::freeSpaceLow, slot.slot, console::kFreeSpaceLowAlerts});
    }
  }

  if (reasons.empty()) {
    checkResult.reasons.clear();
    checkResult.failingChecks = 0;
    checkResult.ok = true;
    return;
  }
  // The count belongs to the failure, not to a reason: one that first appears on the 20th failing
  // check in a row meets its schedule at 20, not 1.
  ++checkResult.failingChecks;
  checkResult.ok = false;
  checkResult.reasons = std::move(reasons);
}

std::string formatReason(const Reason& reason) {
  std::string text = "{";
  text += reason.critical ? "true" : "false";
  text += ' ';
  text += reasonText(reason.kind);
  text += ' ';
  text += std::to_string(reason.slot);
  text += ' ';
  text += base::formatDuration(reason.schedule.alertAfter);
  text += ' ';
  text += base::formatDuration(reason.schedule.repeatAfter);
  text += '}';
  return text;
}

}  // namespace monitor
