// Judging the status table and scheduling the alerts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert.h"
#include "base/clock.h"
#include "base/log.h"
#include "console/console.h"
#include "console/reports.h"

// What is wrong with the recorder.
enum class WingNotOKReasonType { UNKNOWN, NOT_RECORDING, FREE_SPACE_LOW };

// "UNKNOWN", "NOT_RECORDING" or "FREE_SPACE_LOW".
std::string_view wingReasonText(WingNotOKReasonType type);

struct WingNotOKReason {
  bool Critical = false;
  WingNotOKReasonType Type = WingNotOKReasonType::UNKNOWN;
  std::int64_t Slot = 0;  // -1 when the reason concerns the recorder as a whole
  std::chrono::nanoseconds AlertAfterSeconds{0};
  std::chrono::nanoseconds RepeatAfterSeconds{0};
};

struct WingCheckResult {
  bool IsOK = false;
  std::int64_t NotOKIterations = 0;  // consecutive failing evaluations, the latest included
  std::vector<WingNotOKReason> NotOKReasons;
};

// Below this much recording time left a card counts as getting full.
extern const std::chrono::nanoseconds minimumFreeSpace;

// Judges one reading of the status table.
void wingCheckState(WingCheckResult& wingCheckResult, const WingStatusReading& seen);

// The record form of a reason in log lines: {true NOT_RECORDING -1 15s 1m0s}
std::string formatReason(const WingNotOKReason& reason);

// Where the loop's log lines go; each call is one whole line without its line break.
using WingLineSink = base::LineSink;

// The alert schedule of the latest evaluation. Prints one line for every reason that is not
// alerted now and, when a reason is due, "Sending alert: ..." and hands the single alert of
// the tick to `publish`.
void wingScheduleAlerts(const WingCheckResult& wingCheckResult,
                        const std::function<void(const MQTTAlert&)>& publish,
                        const WingLineSink& print = base::printLine);

// What the loop carries from one tick to the next.
struct WingLoopMemory {
  WingCheckResult check;
  WingSilenceWatch silence;
};

// One tick's judgement of the table: one reading of it, a line when the console falls
// silent or answers again, the evaluation of that reading and the alert schedule, whose alert
// goes to `publish`. Returns the reading, for what the tick reports after it.
WingStatusReading wingWatchPass(WingLoopMemory& memory, const WingStatus& table,
                                const std::string& consoleHost,
                                const std::function<void(const MQTTAlert&)>& publish,
                                const WingLineSink& print = base::printLine);

// The service's own status as published on the status topic.
MQTTStatus wingServiceStatus(const WingStatusReading& seen, const WingCheckResult& check);

// A one-line summary for the service manager, at the granularity of minutes:
// "watching the WING at 192.168.1.50: slot 1 REC 1h58m left, slot 2 STOP; broker connected".
std::string wingServiceSummary(const std::string& consoleHost, const WingStatusReading& seen,
                               bool brokerConnected);
