// What the service says about itself to the service manager.
#include "monitor/report.h"

#include <chrono>
#include <optional>
#include <string>

#include "console/name.h"

namespace monitor {

using namespace std::chrono_literals;

std::optional<std::int64_t> remainingMinutes(const console::WingStatusWLiveSlot& slot) {
  if (!slot.Remaining) return std::nullopt;
  if (*slot.Remaining < 0ns) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(*slot.Remaining).count();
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
