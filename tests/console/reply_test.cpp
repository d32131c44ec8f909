// The reply handler: which answers it takes, what it stores and what it prints.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "console/lines.h"
#include "support/manual_clock.h"

using namespace console;

namespace {

using namespace std::chrono_literals;

// Flattens one slot's record into two plain values, so that a case can state what it expects in
// one braced pair and a mismatch shows both fields at once. The defaulted comparison needs state
// and time to match exactly.
struct SlotView {
  std::string state;
  std::chrono::nanoseconds remaining;
  bool operator==(const SlotView&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it in failure messages; without
// it a failed comparison would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SlotView& slot) {
  return out << "{" << slot.state << " " << slot.remaining.count() << "ns}";
}

// Every case starts from a table that differs from the start-up contents, so that
// "unchanged" can be told apart from "reset".
class ReplyHandler : public ::testing::Test {
 protected:
  // A constexpr string may not keep heap memory beyond compile time, so the word has to be short
  // enough to fit inside the string object. It must also be what stateText gives for
  // SlotState::play, which SetUp stores, or each "unchanged" check would fail.
  static constexpr SlotView kBefore{"PLAY", 5ms};
  void SetUp() override {
    for (auto& record : table_.slots) {
      record.state = SlotState::play;
      record.remaining = kBefore.remaining;
    }
  }
  // Takes the slot number as the console counts it, 1 or 2, and shifts it to the array index; 0 or
  // 3 would read outside the two slots.
  SlotView slot(int n) const {
    const auto& record = table_.slots[n - 1];
    // A missing time becomes -1ns, which differs both from the 5ms of the start and from the 0ns
    // stored for unusable numbers, so a handler that cleared the field would be noticed.
    return {std::string(stateText(record.state)), record.remaining.value_or(-1ns)};
  }
  // Runs the handler on one message and returns what it printed, a line break after each
  // line.
  std::string handle(const osc::Message& message) {
    std::string printed;
    // Built anew for each message, so nothing it holds carries over to the next call, while the
    // table does keep its contents between calls.
    InputLines lines(clock_, [&](std::string_view line) {
      printed += line;
      printed += '\n';
    });
    handleReply(table_, message, lines);
    return printed;
  }

 private:
  testing_support::ManualClock clock_;
  Status table_;
};

// One message with the complete result: both slots, also the one that should stay as it was, and
// the whole output, empty where the handler is to say nothing.
struct ReplyCase {
  const char* name;
  osc::Message message;
  SlotView slot1;
  SlotView slot2;
  std::string printed;
};

// Ends in a line break because the message itself follows as a second line, whereas the text below
// it continues on the same line. In both, the message is shown as address, type tags and
// arguments, such as "/cards/wlive/3/$stat/state ,s REC".
const std::string kUnimplemented = "Received unimplemented OSC Message.\n";
const std::string kUnfitting = "Ignored OSC answer with unexpected arguments: ";

// Uses the two strings above while it is being built; objects in one source file are initialized
// in order of definition, so they must stay above it. An address that matches nowhere yields two
// lines, and a matching one with the wrong arguments yields one; neither touches the table.
const std::vector<ReplyCase> kReplyCases = {
    {"StateOfSlot2LeavesSlot1",
     {"/cards/wlive/2/$stat/state", {"REC"}},
     {"PLAY", 5ms},
     {"REC", 5ms},
     ""},
    {"ReplyPortPrefix",
     {"/%2224/cards/wlive/1/$stat/state", {"STOP"}},
     {"STOP", 5ms},
     {"PLAY", 5ms},
     ""},
    {"TextAfterValueWord",
     {"/cards/wlive/1/$stat/statement", {"PAUSE"}},
     {"PAUSE", 5ms},
     {"PLAY", 5ms},
     ""},
    {"LaterMatchAfterSlot3",
     {"/x/cards/wlive/3/cards/wlive/1/$stat/state", {"REC"}},
     {"REC", 5ms},
     {"PLAY", 5ms},
     ""},
    {"ExtraArgumentsIgnored",
     {"/cards/wlive/1/$stat/state", {"STOP", std::int32_t{7}}},
     {"STOP", 5ms},
     {"PLAY", 5ms},
     ""},
    {"LowerCaseWordIsUnknown",
     {"/cards/wlive/1/$stat/state", {"rec"}},
     {"UNKNOWN", 5ms},
     {"PLAY", 5ms},
     ""},
    {"LongerWordIsUnknown",
     {"/cards/wlive/1/$stat/state", {"RECORDING"}},
     {"UNKNOWN", 5ms},
     {"PLAY", 5ms},
     ""},
    {"EmptyWordIsUnknown",
     {"/cards/wlive/2/$stat/state", {""}},
     {"PLAY", 5ms},
     {"UNKNOWN", 5ms},
     ""},
    {"TrailingBlankIsUnknown",
     {"/cards/wlive/2/$stat/state", {"STOP "}},
     {"PLAY", 5ms},
     {"UNKNOWN", 5ms},
     ""},
    {"SdfreeThirdArgument",
     {"/%2224/cards/wlive/2/$stat/sdfree", {"10:00", std::int32_t{600}, 600000.0f}},
     {"PLAY", 5ms},
     {"PLAY", 10min},
     ""},
    {"EtimeChangesNothing",
     {"/cards/wlive/1/$stat/etime", {"0:01:00", std::int32_t{60}}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     ""},
    {"TracksChangesNothing",
     {"/%2224/cards/wlive/2/$stat/tracks", {std::int32_t{32}}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     ""},
    {"Slot3",
     {"/cards/wlive/3/$stat/state", {"REC"}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/cards/wlive/3/$stat/state ,s REC\n"},
    {"UnknownValueWord",
     {"/cards/wlive/1/$stat/name", {}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/cards/wlive/1/$stat/name ,\n"},
    {"TwoDigitSlot",
     {"/cards/wlive/12/$stat/state", {"REC"}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/cards/wlive/12/$stat/state ,s REC\n"},
    {"CaseMatters",
     {"/Cards/wlive/1/$stat/state", {"REC"}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/Cards/wlive/1/$stat/state ,s REC\n"},
    {"DollarIsLiteral",
     {"/cards/wlive/1/stat/state", {"REC"}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/cards/wlive/1/stat/state ,s REC\n"},
    {"ValueWordCutShort",
     {"/cards/wlive/1/$stat/sdfre", {"REC"}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnimplemented + "/cards/wlive/1/$stat/sdfre ,s REC\n"},
    {"StateWithoutArgument",
     {"/cards/wlive/1/$stat/state", {}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnfitting + "/cards/wlive/1/$stat/state ,\n"},
    {"StateNotText",
     {"/cards/wlive/1/$stat/state", {std::int32_t{1}}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnfitting + "/cards/wlive/1/$stat/state ,i 1\n"},
    {"SdfreeTwoArguments",
     {"/cards/wlive/1/$stat/sdfree", {"x", 2.5f}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnfitting + "/cards/wlive/1/$stat/sdfree ,sf x 2.5\n"},
    {"SdfreeThirdIsDouble",
     {"/cards/wlive/2/$stat/sdfree", {"x", std::int32_t{1}, 2.5}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnfitting + "/cards/wlive/2/$stat/sdfree ,sid x 1 2.5\n"},
    {"SdfreeThirdIsInteger",
     {"/cards/wlive/2/$stat/sdfree", {"x", std::int32_t{1}, std::int32_t{600000}}},
     {"PLAY", 5ms},
     {"PLAY", 5ms},
     kUnfitting + "/cards/wlive/2/$stat/sdfree ,sii x 1 600000\n"},
};

// Joins the fixture to a parameter, so SetUp refills the table before every case and no case sees
// another's answer.
class ReplyCases : public ReplyHandler, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyCases, TableAndOutput) {
  const ReplyCase& c = GetParam();
  // The message has to be handled before the slots are read; the two checks after it look at the
  // table this call left behind.
  EXPECT_EQ(handle(c.message), c.printed);
  EXPECT_EQ(slot(1), c.slot1);
  EXPECT_EQ(slot(2), c.slot2);
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// which is why the case names have no blanks.
INSTANTIATE_TEST_SUITE_P(Answers, ReplyCases, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SdfreeCase {
  const char* name;
  float milliseconds;
  std::chrono::nanoseconds remaining;
};

// Floats near the limit are 2^20 apart: 8796093 * 2^20 ms still fits as nanoseconds,
// 8796094 * 2^20 ms does not.
constexpr float kLargestFitting = 8796093.0f * 1048576.0f;
// Comes to 9223373062144 ms, while 64-bit nanoseconds end at 9223372036854 ms; one step lower,
// 9223372013568 ms, still fits. Both products are exact as floats, since the first factor is below
// 2^24 and the second is a power of two.
constexpr float kSmallestTooLarge = 8796094.0f * 1048576.0f;

// Fractions are cut toward zero to whole milliseconds, so 2.7 gives 2ms and -2.7 gives -2ms. What
// is not finite or does not fit is stored as 0ns, not skipped: the 5ms from SetUp must be gone.
const std::vector<SdfreeCase> kSdfreeCases = {
    {"TenMinutes", 600000.0f, 10min},
    {"TruncatesDown", 2.7f, 2ms},
    {"TruncatesTowardZero", -2.7f, -2ms},
    {"BelowOneMillisecond", 0.9f, 0ms},
    {"NotANumber", std::numeric_limits<float>::quiet_NaN(), 0ns},
    {"PlusInfinity", std::numeric_limits<float>::infinity(), 0ns},
    {"MinusInfinity", -std::numeric_limits<float>::infinity(), 0ns},
    {"TooLarge", 1e13f, 0ns},
    {"TooSmall", -1e13f, 0ns},
    {"LargestFitting", kLargestFitting, std::chrono::milliseconds(8796093LL * 1048576LL)},
    {"SmallestTooLarge", kSmallestTooLarge, 0ns},
    {"MostNegativeFitting", -kLargestFitting, std::chrono::milliseconds(-8796093LL * 1048576LL)},
    {"MostNegativeTooLarge", -kSmallestTooLarge, 0ns},
};

class SdfreeCases : public ReplyHandler, public ::testing::WithParamInterface<SdfreeCase> {};

TEST_P(SdfreeCases, RemainingOfSlot1) {
  const SdfreeCase& c = GetParam();
  // Only the third argument varies; the text and the integer before it are filler that has to be
  // there for the float to be third.
  const std::string printed =
      handle({"/cards/wlive/1/$stat/sdfree", {"", std::int32_t{0}, c.milliseconds}});
  EXPECT_EQ(printed, "");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(slot(1), (SlotView{"PLAY", c.remaining}));
  EXPECT_EQ(slot(2), kBefore);
}

INSTANTIATE_TEST_SUITE_P(Values, SdfreeCases, ::testing::ValuesIn(kSdfreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// All four messages go to the same table. The second time replaces the first, so 600000 followed
// by 2.7 leaves 2ms, and the state words that follow leave that time alone.
TEST_F(ReplyHandler, LaterAnswerWinsAndFieldsChangeApart) {
  handle({"/cards/wlive/2/$stat/sdfree", {"", std::int32_t{0}, 600000.0f}});
  handle({"/cards/wlive/2/$stat/sdfree", {"", std::int32_t{0}, 2.7f}});
  handle({"/cards/wlive/2/$stat/state", {"STOP"}});
  handle({"/cards/wlive/2/$stat/state", {"REC"}});
  EXPECT_EQ(slot(2), (SlotView{"REC", 2ms}));
  EXPECT_EQ(slot(1), kBefore);
}

TEST(StatusTable, StartsUnknownWithNothingLeftKnown) {
  const Status table;
  for (int n = 1; n <= 2; ++n) {
    const auto& record = table.slots[n - 1];
    EXPECT_EQ(record.slot, n);
    EXPECT_EQ(record.state, SlotState::unknown);
    EXPECT_EQ(record.remaining, std::nullopt);
    // The text for an unknown time is the same -1ns that the fixture's slot() substitutes for a
    // missing one.
    EXPECT_EQ(remainingText(record.remaining), "-1ns");
    EXPECT_EQ(record.stateAnswered, std::nullopt);
  }
  EXPECT_EQ(table.polls, 0u);
}

TEST(StatusTable, StatesPrintAsTheConsoleSaysThem) {
  for (const char* word : {"REC", "PLAY", "PAUSE", "STOP", "UNKNOWN"}) {
    // Goes from word to state and back, so two words mapped to one state, or a state printed
    // differently, would show up here.
    EXPECT_EQ(stateText(stateFromWord(word)), word);
  }
  EXPECT_EQ(stateFromWord("rec"), SlotState::unknown);
  EXPECT_EQ(stateFromWord(""), SlotState::unknown);
}

}  // namespace
