// What the service says about itself to the service manager: its one-line summary, and the
// minutes left on a card as it and the status record report them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/reading.h"

namespace monitor {

// Whole minutes left on the slot's card, rounded down; none while the card has not reported
// (or its report expired). A negative report means nothing is left: 0.
std::optional<std::int64_t> remainingMinutes(const console::Slot& slot);

// A one-line summary for the service manager, at the granularity of minutes:
// "watching the WING at 192.168.1.50: slot 1 REC 1h58m left, slot 2 STOP; broker connected".
std::string serviceSummary(const std::string& consoleHost, const console::Reading& seen,
                           bool brokerConnected);

}  // namespace monitor
