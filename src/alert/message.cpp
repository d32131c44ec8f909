// The texts of the alerts: what each reason says to the person who reads it.
#include "alert/message.h"

#include <string>

#include "base/log.h"

namespace alert {

namespace {

std::string reasonText(const monitor::Reason& reason) {
  const std::string slot = std::to_string(reason.slot);
  switch (reason.kind) {
    case monitor::ReasonKind::notRecording:
      return "No backup recording is running. Please check the WING immediately!";
    case monitor::ReasonKind::freeSpaceLow:
      return "Card in WING SD slot " + slot + " is getting full. Please rotate it.";
    case monitor::ReasonKind::unknown:
      break;
  }
  return "WING SD slot " + slot + " is in an unknown state. Please check the WING.";
}

}  // namespace

Alert dueAlert(const monitor::CheckResult& check, const base::LineSink& print) {
  Alert alert{.level = Level::warning, .component = kComponent};
  for (const monitor::Reason& reason : check.reasons) {
    if (reason.critical) alert.level = Level::error;
    if (!alert.message.empty()) alert.message += " | ";
    alert.message += reasonText(reason);
  }
  print("Sending alert: " + alert.message,
        alert.level == Level::error ? base::Level::err : base::Level::warning);
  return alert;
}

}  // namespace alert
