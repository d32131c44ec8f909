// Durations as the log prints them.
#pragma once

#include <chrono>
#include <string>

namespace base {

// Compact hours-minutes-seconds form: 15s, 1m0s, 5m0s, 1h2m3.5s; below one second
// 1.5ms, 20µs or 7ns; 0s for zero; a leading minus for negative durations.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace base
