#include "console/reply.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace console {

namespace {

enum class StatusValue { state, sdfree, etime, tracks };

struct StatusAnswer {
  int slot = 0;
  StatusValue value = StatusValue::state;
};

// The leftmost place in `address` that reads "/cards/wlive/<1|2>/$stat/<value>", where the
// value word may be followed by anything. Hand-written because it runs for every datagram.
std::optional<StatusAnswer> matchStatusAnswer(std::string_view address) {
  constexpr std::string_view kCards = "/cards/wlive/";
  constexpr std::string_view kStat = "/$stat/";
  constexpr std::pair<std::string_view, StatusValue> kValues[] = {
      {"state", StatusValue::state},
      {"sdfree", StatusValue::sdfree},
      {"etime", StatusValue::etime},
      {"tracks", StatusValue::tracks},
  };
  for (std::size_t at = address.find(kCards); at != std::string_view::npos;
       at = address.find(kCards, at + 1)) {
    std::string_view rest = address.substr(at + kCards.size());
    if (rest.empty() || (rest[0] != '1' && rest[0] != '2')) continue;
    const int slot = rest[0] - '0';
    rest.remove_prefix(1);
    if (!rest.starts_with(kStat)) continue;
    rest.remove_prefix(kStat.size());
    for (const auto& [word, value] : kValues) {
      if (rest.starts_with(word)) return StatusAnswer{slot, value};
    }
  }
  return std::nullopt;
}

// Milliseconds as the console sends them, truncated toward zero; 0 for what no duration can
// hold (not a number, infinite, or beyond the nanosecond range).
std::chrono::nanoseconds remainingFromMilliseconds(float milliseconds) {
  if (!std::isfinite(milliseconds)) return std::chrono::nanoseconds{0};
  // Whole milliseconds that still fit as nanoseconds: INT64_MAX / 1e6, rounded toward zero.
  constexpr double kLimit = 9223372036854.0;
  const double whole = std::trunc(static_cast<double>(milliseconds));
  if (whole > kLimit || whole < -kLimit) return std::chrono::nanoseconds{0};
  return std::chrono::milliseconds{static_cast<std::int64_t>(whole)};
}

}  // namespace

void handleReply(Status& table, const osc::Message& message, InputLines& lines) {
  const auto answer = matchStatusAnswer(message.address);
  if (!answer) return lines.unimplemented(message);
  Slot& record = table.slots[answer->slot - 1];
  switch (answer->value) {
    case StatusValue::state: {
      const std::string* word =
          message.arguments.empty() ? nullptr : std::get_if<std::string>(&message.arguments[0]);
      if (word == nullptr) return lines.unfitting(message);
      record.state = stateFromWord(*word);
      record.stateAnswered = table.polls;
      return;
    }
    case StatusValue::sdfree: {
      const float* free =
          message.arguments.size() < 3 ? nullptr : std::get_if<float>(&message.arguments[2]);
      if (free == nullptr) return lines.unfitting(message);
      record.remaining = remainingFromMilliseconds(*free);
      record.remainingAnswered = table.polls;
      return;
    }
    case StatusValue::etime:
    case StatusValue::tracks:
      return;  // recognised, but nothing in the table depends on them
  }
}

}  // namespace console
