// What the service says about itself besides alerts: its status record for the status topic
// and its one-line summary for the service manager.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "console/name.h"
#include "monitor/report.h"

namespace monitor {

using namespace std::chrono_literals;

namespace {

// Whole minutes left; none while the card has not reported (or its report expired). A
// negative report means nothing is left.
std::optional<std::int64_t> remainingMinutes(const console::WingStatusWLiveSlot& slot) {
  if (!slot.Remaining) return std::nullopt;
  if (*slot.Remaining < 0ns) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(*slot.Remaining).count();
}

}  // namespace

alert::MQTTStatus wingServiceStatus(const console::WingStatusReading& seen,
                                    const WingCheckResult& check, bool alerting) {
  alert::MQTTStatus status{
      .Online = true, .Console = seen.Answering ? "answering" : "silent", .Alerting = alerting};
  for (const console::WingStatusWLiveSlot& slot : seen.WLiveSlots) {
    status.Slots.push_back({.Slot = slot.Slot,
                            .State = std::string(console::wingStateText(slot.State)),
                            .RemainingMinutes = remainingMinutes(slot)});
  }
  for (const WingNotOKReason& reason : check.NotOKReasons) {
    const std::string type(wingReasonText(reason.Type));
    if (std::find(status.Problems.begin(), status.Problems.end(), type) == status.Problems.end()) {
      status.Problems.push_back(type);
    }
  }
  return status;
}

std::string wingServiceSummary(const std::string& consoleHost,
                               const console::WingStatusReading& seen, bool brokerConnected) {
  std::string text = "watching the " + console::name(consoleHost) + ": ";
  if (!seen.Answering) {
    text += "no answer";
  } else {
    const char* separator = "";
    for (const console::WingStatusWLiveSlot& slot : seen.WLiveSlots) {
      text += separator;
      separator = ", ";
      text += "slot " + std::to_string(slot.Slot) + " ";
      text += console::wingStateText(slot.State);
      if (const auto minutes = remainingMinutes(slot)) {
        text += " ";
        if (*minutes >= 60) text += std::to_string(*minutes / 60) + "h";
        text += std::to_string(*minutes % 60) + "m left";
      }
    }
  }
  text += brokerConnected ? "; broker connected" : "; broker reconnecting";
  return text;
}

}  // namespace monitor
