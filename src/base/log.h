// Plain log output shared by every task of the process.
#pragma once

#include <string_view>

namespace base {

// Writes `text` and a line break to standard output in one write, so that lines from
// concurrent tasks never interleave. `text` may itself hold inner line breaks.
void printLine(std::string_view text);

// The same on standard error.
void printErrorLine(std::string_view text);

}  // namespace base
