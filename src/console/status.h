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
enum class SlotState { rec, play, pause, stop, unknown };

// Every state and its word, in the order a list of them shows them (the log, the status,
// Home Assistant's options all take the words from here).
struct StateWord {
  SlotState state;
  std::string_view word;
};
inline constexpr std::array<StateWord, 5> kStateWords{{
    {SlotState::rec, "REC"},
    {SlotState::play, "PLAY"},
    {SlotState::pause, "PAUSE"},
    {SlotState::stop, "STOP"},
    {SlotState::unknown, "UNKNOWN"},
}};

// The state's word, from kStateWords.
std::string_view stateText(SlotState state);

// The state a word of the console's names; UNKNOWN for a word it does not know.
SlotState stateFromWord(std::string_view word);

struct Slot {
  std::int64_t slot = 0;
  SlotState state = SlotState::unknown;
  // Recording time left on the card; none until the card reports it (printed as -1ns).
  std::optional<std::chrono::nanoseconds> remaining;
  // How many polls had gone out when an answer last set State or Remaining; none until one
  // does.
  std::optional<std::uint64_t> stateAnswered;
  std::optional<std::uint64_t> remainingAnswered;
};

// The table of the two card slots, and the count of polls that stamps its answers.
struct Status {
  std::array<Slot, 2> slots{{{.slot = 1}, {.slot = 2}}};  // slot 1, slot 2
  std::uint64_t polls = 0;                                // status polls sent so far
};

// A remaining time as the log prints it: the compact duration, or -1ns while unknown.
std::string remainingText(const std::optional<std::chrono::nanoseconds>& remaining);

}  // namespace console
