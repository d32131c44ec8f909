// The pauses before reconnecting after a loss and between failed reconnection attempts.
#pragma once

#include <chrono>
#include <optional>

namespace mqtt {

// Doubles the pause on each consultation that follows the previous one closely, and starts
// over after a quiet spell. A pure function of the times it is consulted at, so that tests
// drive it with made-up times.
struct Backoff {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  duration firstPause;  // the pause of a first consultation and after a quiet spell
  duration window;      // a quiet spell is longer than the last pause plus twice this
  duration base = std::chrono::seconds(1);
  duration cap = std::chrono::seconds(600);

  std::optional<time_point> lastConsulted;  // none before the first consultation
  duration lastPause{0};

  // The pause to wait now; remembers `now` and the pause for the next consultation.
  duration next(time_point now);
};

// Consulted once per lost connection: an isolated loss reconnects at once.
Backoff lossBackoff(std::chrono::nanoseconds cap = std::chrono::seconds(600));
// Consulted after each failed reconnection attempt.
Backoff retryBackoff(std::chrono::nanoseconds cap = std::chrono::seconds(600));

}  // namespace mqtt
