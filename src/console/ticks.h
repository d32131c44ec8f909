// The tick that paces the watch, and every schedule counted in ticks. Each tick judges the
// table once, may alert, and sends one poll, so a count of ticks is also a count of
// evaluations and of polls; the durations the log prints are derived from these counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace console {

// A count of ticks, as a duration whose unit is the tick: one second. Where a tick count is
// printed as a duration, or a timer is armed from one, the unit converts by itself.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1>>;
inline constexpr Ticks kTick{1};

// An answered value counts until this many polls have gone out since; after that it reads as
// before any answer, so that a console gone dark is judged as one that never answered. Polls
// and not time: a service held up for a while has not asked, so it cannot take the console's
// silence for an answer. The log says it as the time on the grid.
inline constexpr Ticks kAnswerLifetime{10};

// When a reason is alerted: on its alertAfter-th consecutive failing evaluation, then every
// repeatAfter evaluations after that while the failure lasts.
struct AlertSchedule {
  Ticks alertAfter{0};
  Ticks repeatAfter{0};
};

// A slot in an unknown state, the recorder not recording, a card getting full.
inline constexpr AlertSchedule kUnknownStateAlerts{Ticks{60}, Ticks{300}};
inline constexpr AlertSchedule kNotRecordingAlerts{Ticks{15}, Ticks{60}};
inline constexpr AlertSchedule kFreeSpaceLowAlerts{Ticks{60}, Ticks{60}};

// A repeat counts evaluations since the first alert, so it is never zero ticks.
static_assert(kUnknownStateAlerts.repeatAfter > Ticks{0} &&
              kNotRecordingAlerts.repeatAfter > Ticks{0} &&
              kFreeSpaceLowAlerts.repeatAfter > Ticks{0});

}  // namespace console
