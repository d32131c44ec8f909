// One tick's judgement of the status table, and the alert schedule.
#pragma once

#include <optional>
#include <string>

#include "alert/json.h"
#include "base/clock.h"
#include "base/log.h"
#include "console/reading.h"
#include "console/silence.h"
#include "console/status.h"
#include "monitor/check.h"

namespace monitor {

// Where the loop's log lines go; each call is one whole line without its line break.
using WingLineSink = base::LineSink;

// The alert schedule of the latest evaluation. Prints one line for every reason that is not
// alerted now (routine, at debug level) and, when a reason is due, "Sending alert: ..." and returns
// the single alert of the tick, for the caller to publish at once.
std::optional<alert::MQTTAlert> wingScheduleAlerts(const WingCheckResult& wingCheckResult,
                                                   const WingLineSink& print = base::printLine);

// What the loop carries from one tick to the next.
struct WingLoopMemory {
  WingCheckResult check;
  console::WingSilenceWatch silence;
  // An alert of the current failure has been due, sent or not; false from the first check
  // that finds no problem.
  bool alerting = false;
};

// What one tick found: the reading it judged, for what the tick reports after it, and the
// alert that is due now, if any.
struct WingWatchResult {
  console::WingStatusReading seen;
  std::optional<alert::MQTTAlert> alert;
};

// One tick's judgement of the table: one reading of it, a line when the console falls
// silent or answers again, the evaluation of that reading and the alert schedule. Publishes
// nothing itself: the caller hands the alert, then the status, to the broker connection.
WingWatchResult wingWatchPass(WingLoopMemory& memory, const console::WingStatus& table,
                              const std::string& consoleHost,
                              const WingLineSink& print = base::printLine);

}  // namespace monitor
