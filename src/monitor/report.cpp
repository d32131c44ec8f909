// What the service says about itself to the service manager.
#include "monitor/report.h"

#include <chrono>
#include <optional>
#include <string>

#include "console/name.h"

namespace monitor {

using namespace std::chrono_literals;

// serviceSummary builds one line from a single reading and the broker's state, with
// remainingMinutes supplying each slot's time. A silent console gets "no answer" in place of the
// slots, while the broker's state is added either way.
std::optional<std::int64_t> remainingMinutes(const console::Slot& slot) {
  if (!slot.remaining) return std::nullopt;
  // Needed because the cast cuts toward zero: -90s would come out as -1 minute.
  if (*slot.remaining < 0ns) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(*slot.remaining).count();
}

std::string serviceSummary(const std::string& consoleHost, const console::Reading& seen,
                           bool brokerConnected) {
  std::string text = "watching the " + console::name(consoleHost) + ": ";
  if (!seen.answering) {
    text += "no answer";
  } else {
    const char* separator = "";
    for (const console::Slot& slot : seen.slots) {
      text += separator;
      separator = ", ";
      text += "slot " + std::to_string(slot.slot) + " ";
      text += console::stateText(slot.state);
      if (const auto minutes = remainingMinutes(slot)) {
        text += " ";
        // 118 minutes give "1h58m", 60 give "1h0m" and 59 just "59m".
        if (*minutes >= 60) text += std::to_string(*minutes / 60) + "h";
        text += std::to_string(*minutes % 60) + "m left";
      }
    }
  }
  text += brokerConnected ? "; broker connected" : "; broker reconnecting";
  return text;
}

}  // namespace monitor
