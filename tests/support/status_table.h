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

inline console::WingStatusWLiveSlot slotRecord(std::int64_t slot, const SlotState& state) {
  console::WingStatusWLiveSlot record{.Slot = slot,
                                      .State = console::wingStateFromWord(state.state)};
  if (state.remaining != std::chrono::nanoseconds(-1)) record.Remaining = state.remaining;
  return record;
}

// A reading of both slots as the evaluation would see it.
inline console::WingStatusReading reading(bool answering, const SlotState& slot1,
                                          const SlotState& slot2) {
  console::WingStatusReading r;
  r.Answering = answering;
  r.WLiveSlots[0] = slotRecord(1, slot1);
  r.WLiveSlots[1] = slotRecord(2, slot2);
  return r;
}

// The reasons of an evaluation in their printed form, in order.
inline std::vector<std::string> reasonsOf(const monitor::WingCheckResult& result) {
  std::vector<std::string> texts;
  for (const auto& reason : result.NotOKReasons) texts.push_back(monitor::formatReason(reason));
  return texts;
}

class StatusTableTest : public ::testing::Test {
 protected:
  void setSlots(const SlotState& slot1, const SlotState& slot2) {
    table_.WLiveSlots[0] = slotRecord(1, slot1);
    table_.WLiveSlots[1] = slotRecord(2, slot2);
  }
  void check(monitor::WingCheckResult& result) {
    monitor::wingCheckState(result, console::wingReadStatus(table_));
  }
  // One tick's evaluation and alert schedule: whether an alert is due.
  bool pass(monitor::WingCheckResult& result, const monitor::WingLineSink& print) {
    check(result);
    return monitor::alertDue(result, print);
  }
  console::WingStatus table_;
};

}  // namespace testing_support
