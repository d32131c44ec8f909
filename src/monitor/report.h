// What the service says about itself besides alerts: its status record for the status topic
// and its one-line summary for the service manager.
#pragma once

#include <string>

#include "alert/status.h"
#include "console/reading.h"
#include "monitor/check.h"

namespace monitor {

// The service's own status as published on the status topic; `alerting` as the loop keeps it
// (WingLoopMemory).
alert::MQTTStatus wingServiceStatus(const console::WingStatusReading& seen,
                                    const WingCheckResult& check, bool alerting);

// A one-line summary for the service manager, at the granularity of minutes:
// "watching the WING at 192.168.1.50: slot 1 REC 1h58m left, slot 2 STOP; broker connected".
std::string wingServiceSummary(const std::string& consoleHost,
                               const console::WingStatusReading& seen, bool brokerConnected);

}  // namespace monitor
