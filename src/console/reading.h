// The status table as one evaluation reads it: answers count for a while, not for ever.
#pragma once

#include <array>

#include "console/status.h"
#include "console/ticks.h"

namespace console {

// The status table as one evaluation sees it.
struct WingStatusReading {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // expired values read UNKNOWN and none
  bool Answering = false;  // an answer refreshed some value within wingAnswerLifetime
};

// `table` as it reads now: a State or Remaining that no answer has refreshed for
// wingAnswerLifetime (in polls) reads as before any answer, each field on its own.
WingStatusReading wingReadStatus(const WingStatus& table);

}  // namespace console
