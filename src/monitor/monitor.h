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
#include "console/console.h"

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

// Judges one consistent copy of the status table and updates `wingCheckResult` in place.
void wingCheckState(WingCheckResult& wingCheckResult);

// The record form of a reason in log lines: {true NOT_RECORDING -1 15s 1m0s}
std::string formatReason(const WingNotOKReason& reason);

// Where the loop's log lines go; each call is one whole line without its line break.
using WingLineSink = std::function<void(std::string_view line)>;

// One tick's work: `poll`, then wingCheckState into `wingCheckResult`, then the alert
// schedule. Prints one line for every reason that is not alerted now and, when a reason is
// due, "Sending alert: ..." and hands the single alert of the tick to `publish`.
void wingLoopPass(WingCheckResult& wingCheckResult, const std::function<void()>& poll,
                  const std::function<void(const MQTTAlert&)>& publish,
                  const WingLineSink& print = base::printLine);

// Polls, evaluates and alerts once a tick, for the life of the process.
[[noreturn]] void wingLoop(WingClient& wing, mqtt::Client& MQTTClient,
                           const std::string& MQTTTopic);
