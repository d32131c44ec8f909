// Plain log output, written by the service's one event loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Writes `text` and a line break to standard output as one whole line, in one write where the
// output takes it. `text` may itself hold inner line breaks.
void printLine(std::string_view text);

// The same on standard error.
void printErrorLine(std::string_view text);

// Text from outside made safe for one log line, and readable back without doubt: a backslash
// becomes "\\", so that a typed backslash and "n" never read as a line break; control
// characters and DEL become "\n", "\r", "\t" or "\x1b"; the C1 controls U+0080 to U+009F,
// the bidirectional controls U+202A to U+202E and U+2066 to U+2069, and the separators
// U+2028 and U+2029 become "\u009b" or "\u202e" (lower-case hex), since a terminal or a
// viewer may obey them, reorder the line or break it; a byte that is not part of
// well-formed UTF-8 becomes "\xff", since a terminal may read a lone 0x9b as a control.
// Every other printable character prints byte for byte unchanged.
std::string escapeForLog(std::string_view text);

// The longest printed form the log keeps whole.
constexpr std::size_t kLogFormLimit = 512;

// `text` (already escaped) if it fits in `limit` bytes; otherwise its first bytes up to the
// limit, never cutting an escape or a UTF-8 sequence in two, and "... (N more bytes)".
std::string cutForLog(std::string text, std::size_t limit = kLogFormLimit);

}  // namespace base
