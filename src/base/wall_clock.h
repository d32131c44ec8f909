// The wall clock, read past 2038 on every target.
#pragma once

#include <chrono>

namespace base {

// The present as the system clock tells it. On 32-bit targets whose C library still keeps
// time in 32 bits by default, std::chrono::system_clock::now() goes wrong after 2038-01-19;
// this reads the clock in 64 bits everywhere.
std::chrono::system_clock::time_point wallClockNow();

}  // namespace base
