// The service's own status record and its JSON form.
#include "alert/status.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "alert/json.h"
#include "console/status.h"
#include "monitor/report.h"

namespace alert {

Status serviceStatus(const console::Reading& seen, const monitor::CheckResult& check, bool alerting,
                     bool acknowledged) {
  Status status{.online = true,
                .console = seen.answering ? "answering" : "silent",
                .alerting = alerting,
                .acknowledged = acknowledged};
  for (const console::Slot& slot : seen.slots) {
    status.slots.push_back({.slot = slot.slot,
                            .state = std::string(console::stateText(slot.state)),
                            .remainingMinutes = monitor::remainingMinutes(slot)});
  }
  for (const monitor::Reason& reason : check.reasons) {
    const std::string type(monitor::reasonText(reason.kind));
    if (std::find(status.problems.begin(), status.problems.end(), type) == status.problems.end()) {
      status.problems.push_back(type);
    }
  }
  return status;
}

std::string marshalStatus(const Status& status) {
  std::string out = "{\"online\":";
  out += status.online ? "true" : "false";
  out += ",\"console\":" + quoteJSON(status.console) + ",\"slots\":[";
  for (std::size_t i = 0; i < status.slots.size(); ++i) {
    const StatusSlot& slot = status.slots[i];
    if (i > 0) out += ',';
    out += "{\"slot\":" + std::to_string(slot.slot) + ",\"state\":" + quoteJSON(slot.state) +
           ",\"remaining_minutes\":" +
           (slot.remainingMinutes ? std::to_string(*slot.remainingMinutes) : "null") + "}";
  }
  out += "],\"problems\":[";
  for (std::size_t i = 0; i < status.problems.size(); ++i) {
    if (i > 0) out += ',';
    out += quoteJSON(status.problems[i]);
  }
  out += "],\"alerting\":";
  out += status.alerting ? "true" : "false";
  out += ",\"acknowledged\":";
  out += status.acknowledged ? "true}" : "false}";
  return out;
}

}  // namespace alert
