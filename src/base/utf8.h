// UTF-8 as the log, the option quoting and the JSON writer read it.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// One UTF-8 sequence at the start of `text`; length 0 when it is not well formed (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
struct Utf8Sequence {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

Utf8Sequence decodeUtf8(std::string_view text);

}  // namespace base
