// The status table as one evaluation reads it: answers count for a while, not for ever.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "console/status.h"

namespace console {

// An answered value counts until this many polls have gone out since; after that it reads as
// before any answer, so that a console gone dark is judged as one that never answered. Polls
// and not seconds: a service held up for a while has not asked, so it cannot take the
// console's silence for an answer.
inline constexpr std::uint64_t wingAnswerLifetimePolls = 10;
// The same on the one-second grid, as the log says it.
inline constexpr std::chrono::seconds wingAnswerLifetime{10};

// The status table as one evaluation sees it.
struct WingStatusReading {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // expired values read UNKNOWN and none
  bool Answering = false;  // an answer refreshed some value within wingAnswerLifetimePolls
};

// `table` as it reads now: a State or Remaining that no answer has refreshed for
// wingAnswerLifetimePolls polls reads as before any answer, each field on its own.
WingStatusReading wingReadStatus(const WingStatus& table);

}  // namespace console
