// The status table of the two card slots: a value that the service owns, filled by the
// reply handler and stamped with the polls sent so far.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// What a card slot does, in the console's words; UNKNOWN for any other word, and until an
// answer says.
enum class WingStatusWLiveState { REC, PLAY, PAUSE, STOP, UNKNOWN };

// Every state and its word, in the order a list of them shows them (the log, the status,
// Home Assistant's options all take the words from here).
struct StateWord {
  WingStatusWLiveState state;
  std::string_view word;
};
inline constexpr std::array<StateWord, 5> kStateWords{{
    {WingStatusWLiveState::REC, "REC"},
    {WingStatusWLiveState::PLAY, "PLAY"},
    {WingStatusWLiveState::PAUSE, "PAUSE"},
    {WingStatusWLiveState::STOP, "STOP"},
    {WingStatusWLiveState::UNKNOWN, "UNKNOWN"},
}};

// The state's word, from kStateWords.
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

// A remaining time as the log prints it: the compact duration, or -1ns while unknown.
std::string wingRemainingText(const std::optional<std::chrono::nanoseconds>& remaining);

}  // namespace console
