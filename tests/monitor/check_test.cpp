/*
 * Puts two console slots into chosen states, runs the check on them and compares the reasons it
 * gives, as formatted text, with an expected list. The fixture holds the slot table: a test sets
 * both slots, calls check and then reads the result. That result is also an input, since the
 * failure count in it carries over to the next call, so a test picks a fresh result or a shared
 * one according to what it wants to prove.
 */
#include <gtest/gtest.h>

#include <vector>

#include "monitor/monitor.h"
#include "support/status_table.h"

using namespace monitor;
using testing_support::reasonsOf;
using testing_support::SlotState;

using namespace std::chrono_literals;

namespace {

// A remaining time of -1ns stands for one not yet reported. Beside a known state it counts as low,
// beside UNKNOWN it gives no free-space reason.
const SlotState startState{"UNKNOWN", -1ns};
// Three hours is far above the ten-minute minimum, so only the state word can cause a reason.
const SlotState plenty(const char* state) {
  return {state, 3h};
}

const std::string unknown1 = "{true UNKNOWN 1 1m0s 5m0s}";
const std::string unknown2 = "{true UNKNOWN 2 1m0s 5m0s}";
// The -1 is the slot field: this reason concerns both slots together, so it names neither.
const std::string notRecording = "{true NOT_RECORDING -1 15s 1m0s}";
const std::string full1 = "{false FREE_SPACE_LOW 1 1m0s 1m0s}";
const std::string full2 = "{false FREE_SPACE_LOW 2 1m0s 1m0s}";

}  // namespace

TEST(FormatReason, PrintsTheFieldsInOrder) {
  EXPECT_EQ(formatReason({true, ReasonKind::notRecording, -1, 15s, 60s}), notRecording);
  EXPECT_EQ(formatReason({false, ReasonKind::freeSpaceLow, 2, 60s, 60s}), full2);
  EXPECT_EQ(formatReason({true, ReasonKind::unknown, 1, 60s, 300s}), unknown1);
}

TEST(MinimumFreeSpace, IsTenMinutes) {
  EXPECT_EQ(minimumFreeSpace, 10min);
}

using CheckState = testing_support::StatusTableTest;

TEST_F(CheckState, AppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    SlotState slot1, slot2;
    std::vector<std::string> reasons;
  };
  // The lists are compared in order: unknown slots first, then NOT_RECORDING, then low space, with
  // slot 1 before slot 2 within a kind.
  const Case cases[] = {
      {"start state: unknown slots are exempt from the free-space rule",
       startState,
       startState,
       {unknown1, unknown2, notRecording}},
      {"one slot records, plenty left", {"REC", 2h}, {"STOP", 3h}, {}},
      {"slot 2 records", plenty("STOP"), plenty("REC"), {}},
      {"pause does not count as recording", plenty("PAUSE"), plenty("PAUSE"), {notRecording}},
      {"play does not count as recording", plenty("PLAY"), plenty("PLAY"), {notRecording}},
      // A word the console does not use is no state: "rec" reads as UNKNOWN.
      {"state words are case-sensitive", plenty("rec"), plenty("STOP"), {unknown1, notRecording}},
      {"exactly ten minutes is not low", {"REC", 10min}, plenty("STOP"), {}},
      {"one millisecond under ten minutes is low", {"REC", 10min - 1ms}, plenty("STOP"), {full1}},
      {"a card that is not recording can be full too", plenty("REC"), {"STOP", 5min}, {full2}},
      {"remaining time not yet reported counts as low", plenty("REC"), {"STOP", -1ns}, {full2}},
      {"unknown slot beside a recording one", startState, plenty("REC"), {unknown1}},
      {"unknown slot 2 and slot 1 recording but full",
       {"REC", 5min},
       startState,
       {unknown2, full1}},
      {"both stopped and full", {"STOP", 5min}, {"STOP", 5min}, {notRecording, full1, full2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSlots(c.slot1, c.slot2);
    // A new result for each case starts the count at zero, so one failing check must leave exactly
    // 1.
    CheckResult result;
    check(result);
    EXPECT_EQ(reasonsOf(result), c.reasons);
    EXPECT_EQ(result.ok, c.reasons.empty());
    EXPECT_EQ(result.failingChecks, c.reasons.empty() ? 0 : 1);
  }
}

TEST_F(CheckState, CountsConsecutiveFailuresAndReplacesTheList) {
  struct Tick {
    SlotState slot1, slot2;
    std::int64_t iterations;
    std::vector<std::string> reasons;
  };
  const Tick ticks[] = {
      {startState, startState, 1, {unknown1, unknown2, notRecording}},
      {plenty("STOP"), plenty("STOP"), 2, {notRecording}},
      {{"REC", 1min}, plenty("STOP"), 3, {full1}},
      {plenty("REC"), plenty("STOP"), 0, {}},
      {plenty("PAUSE"), plenty("STOP"), 1, {notRecording}},
  };
  // Shared by all ticks on purpose. The count goes 1, 2, 3 although the reason changes from
  // NOT_RECORDING to FREE_SPACE_LOW, drops to 0 on the passing tick and starts again at 1.
  CheckResult result;
  int n = 0;
  for (const Tick& tick : ticks) {
    SCOPED_TRACE("tick " + std::to_string(++n));
    setSlots(tick.slot1, tick.slot2);
    check(result);
    EXPECT_EQ(result.failingChecks, tick.iterations);
    EXPECT_EQ(reasonsOf(result), tick.reasons);
    EXPECT_EQ(result.ok, tick.reasons.empty());
  }
}
