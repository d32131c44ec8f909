// A status table of the test's own, set slot by slot, and the evaluation of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "monitor/monitor.h"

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

class StatusTableTest : public ::testing::Test {
 protected:
  void setSlots(const SlotState& slot1, const SlotState& slot2) {
    table_.WLiveSlots[0] = slotRecord(1, slot1);
    table_.WLiveSlots[1] = slotRecord(2, slot2);
  }
  void check(monitor::WingCheckResult& result) {
    monitor::wingCheckState(result, console::wingReadStatus(table_));
  }
  // One tick's evaluation and alert schedule.
  void pass(monitor::WingCheckResult& result,
            const std::function<void(const alert::MQTTAlert&)>& publish,
            const monitor::WingLineSink& print) {
    check(result);
    if (const auto due = monitor::wingScheduleAlerts(result, print)) publish(*due);
  }
  console::WingStatus table_;
};
