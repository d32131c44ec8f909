// Integer option values as the parser reads them.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace flags::detail {

enum class IntegerError { parse, range };

// Reads a signed 64-bit integer: optional sign, then decimal digits, a 0x, 0o or 0b prefix
// (either case) or a leading 0 for octal; single underscores may stand between digits and
// right after a prefix.
std::variant<std::int64_t, IntegerError> readInt64(std::string_view text);

}  // namespace flags::detail
