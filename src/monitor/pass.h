// One tick's judgement of the status table, and the alert schedule.
#pragma once

#include <functional>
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
// alerted now and, when a reason is due, "Sending alert: ..." and hands the single alert of
// the tick to `publish`.
void wingScheduleAlerts(const WingCheckResult& wingCheckResult,
                        const std::function<void(const alert::MQTTAlert&)>& publish,
                        const WingLineSink& print = base::printLine);

// What the loop carries from one tick to the next.
struct WingLoopMemory {
  WingCheckResult check;
  console::WingSilenceWatch silence;
};

// One tick's judgement of the table: one reading of it, a line when the console falls
// silent or answers again, the evaluation of that reading and the alert schedule, whose alert
// goes to `publish`. Returns the reading, for what the tick reports after it.
console::WingStatusReading wingWatchPass(
    WingLoopMemory& memory, const console::WingStatus& table, const std::string& consoleHost,
    const std::function<void(const alert::MQTTAlert&)>& publish,
    const WingLineSink& print = base::printLine);

}  // namespace monitor
