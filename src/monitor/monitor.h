// Judging the status table and scheduling the alerts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert.h"
#include "base/log.h"
#include "base/ticker.h"
#include "console/console.h"
#include "console/reports.h"

// One of "UNKNOWN", "NOT_RECORDING", "FREE_SPACE_LOW".
using WingNotOKReasonType = std::string;

struct WingNotOKReason {
  bool Critical = false;
  WingNotOKReasonType Type;
  std::int64_t Slot = 0;  // -1 when the reason concerns the recorder as a whole
  std::chrono::nanoseconds AlertAfterSeconds{0};
  std::chrono::nanoseconds RepeatAfterSeconds{0};
};

struct WingCheckResult {
  bool IsOK = false;
  bool NeedAttention = false;
  std::int64_t NotOKIterations = 0;  // consecutive failing evaluations, the latest included
  std::vector<WingNotOKReason> NotOKReasons;
};

// Below this much recording time left a card counts as getting full.
extern const std::chrono::nanoseconds minimumFreeSpace;

// Judges one consistent copy of the status table, as it reads at `clock`'s present (answers
// expire), and updates `wingCheckResult` in place.
void wingCheckState(WingCheckResult& wingCheckResult, base::Clock& clock = base::steadyClock());

// Judges one reading of the status table.
void wingCheckState(WingCheckResult& wingCheckResult, const WingStatusReading& seen);

// The record form of a reason in log lines: {true NOT_RECORDING -1 15s 1m0s}
std::string formatReason(const WingNotOKReason& reason);

// Where the loop's log lines go; each call is one whole line without its line break.
using WingLineSink = std::function<void(std::string_view line)>;

// The alert schedule of the latest evaluation. Prints one line for every reason that is not
// alerted now and, when a reason is due, "Sending alert: ..." and hands the single alert of
// the tick to `publish`.
void wingScheduleAlerts(const WingCheckResult& wingCheckResult,
                        const std::function<void(const MQTTAlert&)>& publish,
                        const WingLineSink& print = base::printLine);

// One tick's work: `poll`, then wingCheckState into `wingCheckResult`, then the alert
// schedule.
void wingLoopPass(WingCheckResult& wingCheckResult, const std::function<void()>& poll,
                  const std::function<void(const MQTTAlert&)>& publish,
                  const WingLineSink& print = base::printLine);

// What the loop carries from one tick to the next.
struct WingLoopMemory {
  WingCheckResult check;
  WingSilenceWatch silence;
};

// One tick as the loop runs it: `poll`, one reading of the table at `now`, a line when the
// console falls silent or answers again, the evaluation of that reading and the alert
// schedule. Returns the reading, for what the loop reports after the pass.
WingStatusReading wingWatchPass(WingLoopMemory& memory, const std::string& consoleHost,
                                base::Clock::time_point now, const std::function<void()>& poll,
                                const std::function<void(const MQTTAlert&)>& publish,
                                const WingLineSink& print = base::printLine);

// The service's own status as published on the status topic.
MQTTStatus wingServiceStatus(const WingStatusReading& seen, const WingCheckResult& check);

// A one-line summary for the service manager, at the granularity of minutes:
// "watching the WING at 192.168.1.50: slot 1 REC 1h58m left, slot 2 STOP; broker connected".
std::string wingServiceSummary(const std::string& consoleHost, const WingStatusReading& seen,
                               bool brokerConnected);

// Polls, evaluates and alerts once a tick, for the life of the process. With a status topic,
// publishes the service's status there after every accepted connection and every change.
// `takeAnswers`, when set, runs right after each poll, before the status table is read: it
// handles the answers that have arrived but wait for a thread to handle them.
// `onTick`, when set, runs at the end of every tick's work: a wake-up that comes anyway, for
// reports that wait for a quiet moment (how many lines a limit left out, say).
[[noreturn]] void wingLoop(WingClient& wing, BlockingMQTTClient& MQTTClient, const std::string& MQTTTopic,
                           const std::string& MQTTStatusTopic = "",
                           const std::function<void()>& takeAnswers = {},
                           const std::function<void()>& onTick = {});
