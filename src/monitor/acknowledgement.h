// A person's "I know": the repeats of the failure now alerting stop, and never the next
// problem's alerts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/line_sink.h"
#include "base/log.h"
#include "monitor/check.h"

namespace monitor {

// However long the failure lasts, an acknowledgement ends after this: one forgotten after a
// show cannot quiet the next.
inline constexpr std::chrono::hours kAcknowledgementLasts{12};

// The problems a person acknowledged, each a kind on its slot, and when.
struct Acknowledgement {
  struct Problem {
    ReasonKind kind = ReasonKind::unknown;
    std::int64_t slot = 0;
    bool operator==(const Problem&) const = default;
  };
  std::vector<Problem> problems;
  base::Clock::time_point since;
};

// What came of a request to acknowledge.
enum class Acknowledged {
  started,
  nothingAlerting,  // ignored: before the first alert of a failure, or with no failure
  already,          // ignored: the failure's alerts are acknowledged already
};

// The problems of `check` acknowledged at `now`, when `alerting` (an alert of the current
// failure has been due); prints the notice that says so. Otherwise nothing changes.
Acknowledged acknowledge(std::optional<Acknowledgement>& acknowledgement, const CheckResult& check,
                         bool alerting, base::Clock::time_point now,
                         const base::LineSink& print = base::printLine);

// Ends the acknowledgement, with a notice that says why, at the first check that finds no
// problem, when `check` holds a problem not acknowledged, or once kAcknowledgementLasts has
// passed since it started.
void reviewAcknowledgement(std::optional<Acknowledgement>& acknowledgement,
                           const CheckResult& check, base::Clock::time_point now,
                           const base::LineSink& print = base::printLine);

// "NOT_RECORDING" for the recorder as a whole, "FREE_SPACE_LOW on slot 1" for a slot.
std::string problemText(ReasonKind kind, std::int64_t slot);

}  // namespace monitor
