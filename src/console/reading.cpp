// The status table as the evaluation reads it: answers count for a while, not for ever.
#include "console/reading.h"

namespace console {

namespace {

// One poll goes out each tick, so the lifetime in ticks is a count of polls.
bool fresh(const std::optional<std::uint64_t>& answered, std::uint64_t polls) {
  return answered && polls - *answered < static_cast<std::uint64_t>(wingAnswerLifetime.count());
}

}  // namespace

WingStatusReading wingReadStatus(const WingStatus& table) {
  WingStatusReading reading{.WLiveSlots = table.WLiveSlots, .Answering = false};
  for (WingStatusWLiveSlot& slot : reading.WLiveSlots) {
    // A value no answer ever set is the start value itself and has nothing to expire.
    if (fresh(slot.StateAnswered, table.Polls)) {
      reading.Answering = true;
    } else if (slot.StateAnswered) {
      slot.State = WingStatusWLiveState::UNKNOWN;
    }
    if (fresh(slot.RemainingAnswered, table.Polls)) {
      reading.Answering = true;
    } else if (slot.RemainingAnswered) {
      slot.Remaining.reset();
    }
  }
  return reading;
}

}  // namespace console
