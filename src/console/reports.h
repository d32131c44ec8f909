// The pace of the lines about the console when it cannot be seen: strangers answering in its
// place (strangers.h), requests that cannot be sent (send_failures.h).
#pragma once

#include <chrono>

namespace console {

// Lines about the same ongoing matter come at most this often.
inline constexpr std::chrono::minutes wingReportInterval{1};

}  // namespace console
