#include "flags/integer.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>

namespace flags::detail {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The digit's value, or 36 for a character that is no digit in any base.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 36;
}

}  // namespace

std::variant<std::int64_t, IntegerError> readInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntegerError::parse;

  unsigned base = 10;
  std::size_t first = 0;
  // An underscore may follow a digit or the base prefix, never the sign or another underscore.
  bool afterDigit = false;
  if (text[0] == '0') {
    const char marker = text.size() >= 3 ? lower(text[1]) : '\0';
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      first = 2;
      afterDigit = true;
    } else {
      base = 8;  // the leading 0 is itself a digit
    }
  }

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] == '_') {
      if (!afterDigit) return IntegerError::parse;
      afterDigit = false;
      continue;
    }
    const unsigned digit = digitValue(text[i]);
    if (digit >= base) return IntegerError::parse;
    afterDigit = true;
    // The whole text is still checked after an overflow: a malformed number is a parse error.
    if (overflow || magnitude > (limit - digit) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  if (!afterDigit) return IntegerError::parse;  // ends with an underscore
  if (overflow) return IntegerError::range;
  if (negative) {
    // 2^63 itself is in range as a negative number.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace flags::detail
