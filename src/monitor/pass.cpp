// The alert schedule: which reasons of a failing evaluation are due on this tick.
#include "monitor/pass.h"

#include <cstdint>
#include <string>

namespace monitor {

WatchResult watchPass(LoopMemory& memory, const console::Status& table,
                      const std::string& consoleHost, base::Clock::time_point now,
                      const base::LineSink& print) {
  console::Reading seen = console::readStatus(table);
  if (const auto line = console::watchSilence(memory.silence, seen.answering, consoleHost)) {
    print(*line, seen.answering ? base::Level::notice : base::Level::warning);
  }
  checkState(memory.check, seen);
  reviewAcknowledgement(memory.acknowledged, memory.check, now, print);
  bool due = alertDue(memory.check, print);
  memory.alerting = !memory.check.ok && (memory.alerting || due);
  if (due && memory.acknowledged) {
    print("Not repeating the alert: acknowledged", base::Level::debug);
    due = false;
  }
  return {.seen = seen, .alertDue = due};
}

bool alertDue(const CheckResult& check, const base::LineSink& print) {
  if (check.ok) return false;

  // Each failing evaluation is one tick, so the count of them is the tick count the
  // schedules are written in.
  const std::int64_t n = check.failingChecks;
  bool due = false;
  for (const Reason& reason : check.reasons) {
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
