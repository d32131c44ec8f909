// Time tags as moments of the wall clock.
#pragma once

#include <chrono>

#include "osc/types.h"

namespace osc {

// How long a bundle with this time tag waits when dispatched at wall-clock time `now`:
// zero for the tags 0 and 1 ("immediately") and for moments already past.
std::chrono::nanoseconds timeTagDelay(TimeTag tag, std::chrono::system_clock::time_point now);

TimeTag timeTagFromTime(std::chrono::system_clock::time_point t);

}  // namespace osc
