// The conversation with the console's card recorder: the status table (a value that the
// service owns), its expiry, the reply handler and the status poll.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "osc/types.h"

// What a card slot does, in the console's words; UNKNOWN for any other word, and until an
// answer says.
enum class WingStatusWLiveState { REC, PLAY, PAUSE, STOP, UNKNOWN };

// "REC", "PLAY", "PAUSE", "STOP" or "UNKNOWN".
std::string_view wingStateText(WingStatusWLiveState state);

// The state a word of the console's names; UNKNOWN for a word it does not know.
WingStatusWLiveState wingStateFromWord(std::string_view word);

struct WingStatusWLiveSlot {
  std::int64_t Slot = 0;
  WingStatusWLiveState State = WingStatusWLiveState::UNKNOWN;
  // Recording time left on the card; none until the card reports it (printed as -1ns).
  std::optional<std::chrono::nanoseconds> Remaining;
  // How many polls had gone out when an answer last set State or Remaining; none until one
  // does.
  std::optional<std::uint64_t> StateAnswered;
  std::optional<std::uint64_t> RemainingAnswered;
};

// The table of the two card slots, and the count of polls that stamps its answers.
struct WingStatus {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots{{{.Slot = 1}, {.Slot = 2}}};  // slot 1, slot 2
  std::uint64_t Polls = 0;  // status polls sent so far
};

// An answered value counts until this many polls have gone out since; after that it reads as
// before any answer, so that a console gone dark is judged as one that never answered. Polls
// and not seconds: a service held up for a while has not asked, so it cannot take the
// console's silence for an answer.
inline constexpr std::uint64_t wingAnswerLifetimePolls = 10;
// The same on the one-second grid, as the log says it.
inline constexpr std::chrono::seconds wingAnswerLifetime{10};

// The status table as one evaluation sees it.
struct WingStatusReading {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // expired values read UNKNOWN and none
  bool Answering = false;  // an answer refreshed some value within wingAnswerLifetimePolls
};

// `table` as it reads now: a State or Remaining that no answer has refreshed for
// wingAnswerLifetimePolls polls reads as before any answer, each field on its own.
WingStatusReading wingReadStatus(const WingStatus& table);

// A remaining time as the log prints it: the compact duration, or -1ns while unknown.
std::string wingRemainingText(const std::optional<std::chrono::nanoseconds>& remaining);

class WingInputLines;

// The reply handler, called for every message the console sends, in arrival order: stores
// the slot state and the remaining time, stamped with the polls sent so far. Other answers
// leave the table alone; unknown addresses and unfitting arguments are told in lines under
// their limits.
void wingRecvMsg(WingStatus& table, const osc::Message& message, WingInputLines& lines);
