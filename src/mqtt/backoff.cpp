/*
 * Derives each pause from the last one and the time since it was given, both remembered in the
 * Backoff.
 */
#include "mqtt/backoff.h"

#include <algorithm>

namespace mqtt {

using namespace std::chrono_literals;

Backoff::duration Backoff::next(time_point now) {
  duration pause;
  // After an 8s pause with a 5s window, only a gap above 18s starts over.
  if (!lastConsulted || now - *lastConsulted > lastPause + 2 * window) {
    pause = firstPause;
  } else if (lastPause == duration::zero()) {
    // Zero doubled stays zero, so growth has to start from base.
    pause = base;
  } else {
    pause = std::min(2 * lastPause, cap);
  }
  lastConsulted = now;
  lastPause = pause;
  return pause;
}

Backoff lossBackoff(std::chrono::nanoseconds cap) {
  return Backoff{.firstPause = 0s, .window = 3s, .cap = cap};
}

Backoff retryBackoff(std::chrono::nanoseconds cap) {
  return Backoff{.firstPause = 1s, .window = 5s, .cap = cap};
}

}  // namespace mqtt
