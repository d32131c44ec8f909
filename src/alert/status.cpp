// The service's own status record and its JSON form.
#include "alert/status.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "alert/json.h"
#include "console/status.h"
#include "monitor/report.h"

namespace alert {

MQTTStatus serviceStatus(const console::WingStatusReading& seen,
                         const monitor::WingCheckResult& check, bool alerting) {
  MQTTStatus status{
      .Online = true, .Console = seen.Answering ? "answering" : "silent", .Alerting = alerting};
  for (const console::WingStatusWLiveSlot& slot : seen.WLiveSlots) {
    status.Slots.push_back({.Slot = slot.Slot,
                            .State = std::string(console::wingStateText(slot.State)),
                            .RemainingMinutes = monitor::remainingMinutes(slot)});
  }
  for (const monitor::WingNotOKReason& reason : check.NotOKReasons) {
    const std::string type(monitor::wingReasonText(reason.Type));
    if (std::find(status.Problems.begin(), status.Problems.end(), type) == status.Problems.end()) {
      status.Problems.push_back(type);
    }
  }
  return status;
}

std::string marshalMQTTStatus(const MQTTStatus& status) {
  std::string out = "{\"online\":";
  out += status.Online ? "true" : "false";
  out += ",\"console\":" + quoteJSON(status.Console) + ",\"slots\":[";
  for (std::size_t i = 0; i < status.Slots.size(); ++i) {
    const MQTTStatusSlot& slot = status.Slots[i];
    if (i > 0) out += ',';
    out += "{\"slot\":" + std::to_string(slot.Slot) + ",\"state\":" + quoteJSON(slot.State) +
           ",\"remaining_minutes\":" +
           (slot.RemainingMinutes ? std::to_string(*slot.RemainingMinutes) : "null") + "}";
  }
  out += "],\"problems\":[";
  for (std::size_t i = 0; i < status.Problems.size(); ++i) {
    if (i > 0) out += ',';
    out += quoteJSON(status.Problems[i]);
  }
  out += "],\"alerting\":";
  out += status.Alerting ? "true}" : "false}";
  return out;
}

}  // namespace alert
