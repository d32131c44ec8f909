// The status table as one evaluation reads it: answers count for a while, not for ever.
#pragma once

#include <array>

#include "console/status.h"
#include "console/ticks.h"

namespace console {

// The status table as one evaluation sees it.
struct Reading {
  std::array<Slot, 2> slots;  // expired values read UNKNOWN and none
  bool answering = false;     // an answer refreshed some value within kAnswerLifetime
};

// `table` as it reads now: a State or Remaining that no answer has refreshed for
// kAnswerLifetime (in polls) reads as before any answer, each field on its own.
Reading readStatus(const Status& table);

}  // namespace console
