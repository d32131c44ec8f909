// The status table as the evaluation reads it: answers count for a while, not for ever.
#include "console/console.h"

using namespace std::chrono_literals;

namespace {

bool fresh(const std::optional<base::Clock::time_point>& answered, base::Clock::time_point now) {
  return answered && now - *answered < wingAnswerLifetime;
}

}  // namespace

WingStatusReading wingFreshStatus(const std::array<WingStatusWLiveSlot, 2>& slots,
                                  base::Clock::time_point now) {
  WingStatusReading reading{.WLiveSlots = slots, .Answering = false};
  for (WingStatusWLiveSlot& slot : reading.WLiveSlots) {
    // A value no answer ever set is the start value itself and has nothing to expire.
    if (fresh(slot.StateAnswered, now)) {
      reading.Answering = true;
    } else if (slot.StateAnswered) {
      slot.State = "UNKNOWN";
    }
    if (fresh(slot.RemainingAnswered, now)) {
      reading.Answering = true;
    } else if (slot.RemainingAnswered) {
      slot.Remaining = -1ns;
    }
  }
  return reading;
}

WingStatusReading wingReadStatus(base::Clock::time_point now) {
  std::array<WingStatusWLiveSlot, 2> slots;
  {
    std::lock_guard lock(wingStatusMutex);
    slots = wingStatus.WLiveSlots;
  }
  return wingFreshStatus(slots, now);
}
