// The texts of the alerts: what each reason says to the person who reads it.
#include "alert/message.h"

#include <string>

#include "base/log.h"

namespace alert {

namespace {

std::string reasonText(const monitor::WingNotOKReason& reason) {
  const std::string slot = std::to_string(reason.Slot);
  switch (reason.Type) {
    case monitor::WingNotOKReasonType::NOT_RECORDING:
      return "No backup recording is running. Please check the WING immediately!";
    case monitor::WingNotOKReasonType::FREE_SPACE_LOW:
      return "Card in WING SD slot " + slot + " is getting full. Please rotate it.";
    case monitor::WingNotOKReasonType::UNKNOWN:
      break;
  }
  return "WING SD slot " + slot + " is in an unknown state. Please check the WING.";
}

}  // namespace

MQTTAlert dueAlert(const monitor::WingCheckResult& check, const base::LineSink& print) {
  MQTTAlert alert{.level = Level::warning, .Component = kComponent};
  for (const monitor::WingNotOKReason& reason : check.NotOKReasons) {
    if (reason.Critical) alert.level = Level::error;
    if (!alert.Message.empty()) alert.Message += " | ";
    alert.Message += reasonText(reason);
  }
  print("Sending alert: " + alert.Message,
        alert.level == Level::error ? base::Level::err : base::Level::warning);
  return alert;
}

}  // namespace alert
