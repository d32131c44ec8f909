// The service's own status record for its status topic, its JSON form, and the payload of
// the will that stands in for it when the service is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/reading.h"
#include "monitor/check.h"

namespace alert {

// The service's own status, retained on the status topic so that a newcomer sees it at once.
struct StatusSlot {
  std::int64_t slot = 0;
  std::string state;                             // as the evaluation read it
  std::optional<std::int64_t> remainingMinutes;  // whole minutes; empty while unknown
};
struct Status {
  bool online = true;
  std::string console;  // "answering" or "silent"
  std::vector<StatusSlot> slots;
  std::vector<std::string> problems;  // reason kinds of the latest evaluation
  bool alerting = false;              // an alert of the current failure has been due
  bool acknowledged = false;          // a person acknowledged it: its repeats are held back
};

// The status of what a tick found: the reading it judged, the kinds of the evaluation's
// reasons (each once, in their order), and `alerting` as the loop keeps it
// (monitor::LoopMemory), and whether its alerts are acknowledged.
Status serviceStatus(const console::Reading& seen, const monitor::CheckResult& check, bool alerting,
                     bool acknowledged);

// {"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",
// "remaining_minutes":118},...],"problems":["FREE_SPACE_LOW"],"alerting":true,
// "acknowledged":false},
// no white space.
std::string marshalStatus(const Status& status);

// What the status topic says once the service is gone: the will's payload.
inline constexpr char kOfflineStatus[] = R"({"online":false})";

}  // namespace alert
