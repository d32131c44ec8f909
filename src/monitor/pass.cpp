// The alert schedule: which reasons of a failing evaluation are due on this tick.
#include "monitor/pass.h"

#include <cstdint>
#include <string>

namespace monitor {

WatchResult wingWatchPass(WingLoopMemory& memory, const console::WingStatus& table,
                          const std::string& consoleHost, const WingLineSink& print) {
  console::WingStatusReading seen = console::wingReadStatus(table);
  if (const auto line = console::wingWatchSilence(memory.silence, seen.Answering, consoleHost)) {
    print(*line, seen.Answering ? base::Level::notice : base::Level::warning);
  }
  wingCheckState(memory.check, seen);
  const bool due = alertDue(memory.check, print);
  memory.alerting = !memory.check.IsOK && (memory.alerting || due);
  return {.seen = seen, .alertDue = due};
}

bool alertDue(const WingCheckResult& check, const WingLineSink& print) {
  if (check.IsOK) return false;

  // Each failing evaluation is one tick, so the count of them is the tick count the
  // schedules are written in.
  const std::int64_t n = check.NotOKIterations;
  bool due = false;
  for (const WingNotOKReason& reason : check.NotOKReasons) {
    const std::int64_t alertAfter = reason.schedule.alertAfter.count();
    if (n < alertAfter) {
      print("Not alerting for reason " + formatReason(reason) + ", only " + std::to_string(n) +
                " iterations passed, need " + std::to_string(alertAfter),
            base::Level::debug);
      continue;
    }
    if ((n - alertAfter) % reason.schedule.repeatAfter.count() != 0) {
      print("Not yet repeating alert for reason " + formatReason(reason) + ", " +
                std::to_string(n) + " iterations passed",
            base::Level::debug);
      continue;
    }
    due = true;
  }
  return due;
}

}  // namespace monitor
