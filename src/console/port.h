// The UDP port the console takes requests on.
#pragma once

#include <cstdint>

namespace console {

// Fixed on the console: requests always go there, and the simulated console listens there by
// default. bench/bench.py reads the number from this line.
inline constexpr std::uint16_t kPort = 2223;

}  // namespace console
