// Sets the process's status table for a test and puts the previous table back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "console/console.h"

struct SlotState {
  std::string state;
  std::chrono::nanoseconds remaining;
};

class StatusTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(wingStatusMutex);
    saved_ = wingStatus;
  }
  void TearDown() override {
    std::lock_guard lock(wingStatusMutex);
    wingStatus = saved_;
  }
  static void setSlots(const SlotState& slot1, const SlotState& slot2) {
    std::lock_guard lock(wingStatusMutex);
    wingStatus.WLiveSlots[0] = {1, slot1.state, slot1.remaining, std::chrono::nanoseconds(-1)};
    wingStatus.WLiveSlots[1] = {2, slot2.state, slot2.remaining, std::chrono::nanoseconds(-1)};
  }

 private:
  WingStatus saved_;
};
