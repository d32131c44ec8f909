// The alert schedule: which reasons of a failing evaluation are due on this tick.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "monitor/pass.h"

namespace monitor {

namespace {

// The recorder-wide reason carries slot -1, so its text leaves the slot out.
std::string alertText(const WingNotOKReason& reason) {
  const std::string slot = std::to_string(reason.Slot);
  if (reason.Type == WingNotOKReasonType::NOT_RECORDING) {
    return "No backup recording is running. Please check the WING immediately!";
  }
  if (reason.Type == WingNotOKReasonType::FREE_SPACE_LOW) {
    return "Card in WING SD slot " + slot + " is getting full. Please rotate it.";
  }
  return "WING SD slot " + slot + " is in an unknown state. Please check the WING.";
}

// Ticks are one second apart, so a duration counts as that many evaluations.
std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  // A fraction is dropped: 1500ms counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// The order matters: the table is read once, so the silence line and the health rules judge the
// same reading, and wingCheckState has to update the iteration count before wingScheduleAlerts
// consults it.
WingWatchResult wingWatchPass(WingLoopMemory& memory, const console::WingStatus& table,
                              const std::string& consoleHost, const WingLineSink& print) {
  console::WingStatusReading seen = console::wingReadStatus(table);
  if (const auto line = console::wingWatchSilence(memory.silence, seen.Answering, consoleHost)) {
    print(*line, seen.Answering ? base::Level::notice : base::Level::warning);
  }
  wingCheckState(memory.check, seen);
  std::optional<alert::MQTTAlert> due = wingScheduleAlerts(memory.check, print);
  // Once set, the flag holds through the ticks between repeats until a check is OK. It is read
  // from due here, before due is moved into the result.
  memory.alerting = !memory.check.IsOK && (memory.alerting || due.has_value());
  return {.seen = seen, .alert = std::move(due)};
}

std::optional<alert::MQTTAlert> wingScheduleAlerts(const WingCheckResult& wingCheckResult,
                                                   const WingLineSink& print) {
  if (wingCheckResult.IsOK) return std::nullopt;

  const std::int64_t n = wingCheckResult.NotOKIterations;
  std::string message;
  std::string level = "warning";
  bool sendAlert = false;
  for (const WingNotOKReason& reason : wingCheckResult.NotOKReasons) {
    // One critical reason raises the whole alert to "error", even when a different reason is the
    // one due.
    if (reason.Critical) level = "error";
    // Every reason's text goes out with the alert, whether it is due itself or not.
    if (!message.empty()) message += " | ";
    message += alertText(reason);

    const std::int64_t minimumIterations = wholeSeconds(reason.AlertAfterSeconds);
    if (n < minimumIterations) {
      print("Not alerting for reason " + formatReason(reason) + ", only " + std::to_string(n) +
                " iterations passed, need " + std::to_string(minimumIterations),
            base::Level::debug);
      continue;
    }
    // This is the divisor below, so RepeatAfterSeconds has to be at least one second.
    const std::int64_t alertingIterations = wholeSeconds(reason.RepeatAfterSeconds);
    // The remainder is 0 at the first due iteration and at each full repeat after it. With 15s and
    // 60s, alerts fall on iterations 15, 75 and 135; with 60s and 300s, on 60, 360 and 660.
    if ((n - minimumIterations) % alertingIterations != 0) {
      print("Not yet repeating alert for reason " + formatReason(reason) + ", " +
                std::to_string(n) + " iterations passed",
            base::Level::debug);
      continue;
    }
    // One due reason is enough to send; the loop goes on so that the message gathers the remaining
    // texts.
    sendAlert = true;
  }
  if (!sendAlert) return std::nullopt;

  print("Sending alert: " + message, level == "error" ? base::Level::err : base::Level::warning);
  return alert::MQTTAlert{.Level = level, .Message = message, .Component = "audio/backuprecorder"};
}

}  // namespace monitor
