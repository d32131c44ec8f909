// A status table of the test's own, set slot by slot, and the evaluation of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/reading.h"
#include "console/status.h"
#include "monitor/monitor.h"

namespace testing_support {

struct SlotState {
  std::string state;                   // the console's word; anything else reads UNKNOWN
  std::chrono::nanoseconds remaining;  // -1ns: not reported
};

inline console::Slot slotRecord(std::int64_t slot, const SlotState& state) {
  console::Slot record{.slot = slot, .state = console::stateFromWord(state.state)};
  if (state.remaining != std::chrono::nanoseconds(-1)) record.remaining = state.remaining;
  return record;
}

// A reading of both slots as the evaluation would see it.
inline console::Reading reading(bool answering, const SlotState& slot1, const SlotState& slot2) {
  console::Reading r;
  r.answering = answering;
  r.slots[0] = slotRecord(1, slot1);
  r.slots[1] = slotRecord(2, slot2);
  return r;
}

// The reasons of an evaluation in their printed form, in order.
inline std::vector<std::string> reasonsOf(const monitor::CheckResult& result) {
  std::vector<std::string> texts;
  for (const auto& reason : result.reasons) texts.push_back(monitor::formatReason(reason));
  return texts;
}

class StatusTableTest : public ::testing::Test {
 protected:
  void setSlots(const SlotState& slot1, const SlotState& slot2) {
    table_.slots[0] = slotRecord(1, slot1);
    table_.slots[1] = slotRecord(2, slot2);
  }
  void check(monitor::CheckResult& result) {
    monitor::checkState(result, console::readStatus(table_));
  }
  // One tick's evaluation and alert schedule: whether an alert is due.
  bool pass(monitor::CheckResult& result, const base::LineSink& print) {
    check(result);
    return monitor::alertDue(result, print);
  }
  console::Status table_;
};

}  // namespace testing_support
