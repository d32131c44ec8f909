// One tick's judgement of the status table, and the alert schedule.
#pragma once

#include <string>

#include "base/line_sink.h"
#include "base/log.h"
#include "console/reading.h"
#include "console/silence.h"
#include "console/status.h"
#include "monitor/acknowledgement.h"
#include "monitor/check.h"

namespace monitor {

// The alert schedule of the latest evaluation: whether an alert is due on this tick, that is
// whether any of its reasons is. Prints one line for every reason that is not alerted now
// (routine, at debug level). What the alert then says is alert's to tell (alert::dueAlert).
bool alertDue(const CheckResult& check, const base::LineSink& print = base::printLine);

// What the loop carries from one tick to the next.
struct LoopMemory {
  CheckResult check;
  console::SilenceWatch silence;
  // An alert of the current failure has been due, sent or not; false from the first check
  // that finds no problem.
  bool alerting = false;
  // A person's "I know" of the current failure: no repeats while it lasts.
  std::optional<Acknowledgement> acknowledged;
};

// What one tick found: the reading it judged, for what the tick reports after it, and
// whether an alert of the evaluation (LoopMemory::check) is due now.
struct WatchResult {
  console::Reading seen;
  bool alertDue = false;
};

// One tick's judgement of the table at `now`: one reading of it, a line when the console
// falls silent or answers again, the evaluation of that reading, the end of an
// acknowledgement it brings, and the alert schedule, whose repeats an acknowledgement holds
// back. Publishes nothing itself: the caller has the alert told, then hands it and the
// status to the broker connection.
WatchResult watchPass(LoopMemory& memory, const console::Status& table,
                      const std::string& consoleHost, base::Clock::time_point now,
                      const base::LineSink& print = base::printLine);

}  // namespace monitor
