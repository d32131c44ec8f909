// The status table as the evaluation reads it: answers count for a while, not for ever.
#include "console/reading.h"

namespace console {

namespace {

// One poll goes out each tick, so the lifetime in ticks is a count of polls.
bool fresh(const std::optional<std::uint64_t>& answered, std::uint64_t polls) {
  return answered && polls - *answered < static_cast<std::uint64_t>(kAnswerLifetime.count());
}

}  // namespace

Reading readStatus(const Status& table) {
  Reading reading{.slots = table.slots, .answering = false};
  for (Slot& slot : reading.slots) {
    // A value no answer ever set is the start value itself and has nothing to expire.
    if (fresh(slot.stateAnswered, table.polls)) {
      reading.answering = true;
    } else if (slot.stateAnswered) {
      slot.state = SlotState::unknown;
    }
    if (fresh(slot.remainingAnswered, table.polls)) {
      reading.answering = true;
    } else if (slot.remainingAnswered) {
      slot.remaining.reset();
    }
  }
  return reading;
}

}  // namespace console
