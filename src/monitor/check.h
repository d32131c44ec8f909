// The health rules: what is wrong with the recorder, judged from one reading of the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/reading.h"
#include "console/ticks.h"

namespace monitor {

// What is wrong with the recorder.
enum class ReasonKind { unknown, notRecording, freeSpaceLow };

// "UNKNOWN", "NOT_RECORDING" or "FREE_SPACE_LOW".
std::string_view reasonText(ReasonKind type);

struct Reason {
  bool critical = false;
  ReasonKind kind = ReasonKind::unknown;
  std::int64_t slot = 0;            // -1 when the reason concerns the recorder as a whole
  console::AlertSchedule schedule;  // when it is alerted, in failing evaluations
};

struct CheckResult {
  bool ok = false;
  std::int64_t failingChecks = 0;  // consecutive failing evaluations, the latest included
  std::vector<Reason> reasons;
};

// Below this much recording time left a card counts as getting full.
extern const std::chrono::nanoseconds minimumFreeSpace;

// Judges one reading of the status table.
void checkState(CheckResult& checkResult, const console::Reading& seen);

// The record form of a reason in log lines: {true NOT_RECORDING -1 15s 1m0s}
std::string formatReason(const Reason& reason);

}  // namespace monitor
