/*
 * Builds the quoted form of values and the message for a refused one. quote decodes the text one
 * UTF-8 sequence at a time and either copies its bytes or writes an escape, so line breaks and
 * broken bytes cannot disturb a log line. invalidValue puts a shortened quote into its message.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "flags/printable_table.h"
#include "flags/flags.h"

namespace flags {
namespace {

// Enough of a refused value to recognise it; the rest would bury the reason.
constexpr std::size_t kValueLimit = 80;

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and padded with zeros: 0x1F with 2 digits
// gives "1f", with 4 digits "001f".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(hexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const base::Utf8Sequence decoded = base::decodeUtf8(text);
    // Length 0 marks bytes that do not decode. Just one byte is escaped and skipped, so decoding
    // resumes at the very next one.
    if (decoded.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = decoded.codePoint;
    // The view has to be taken before text moves past the sequence.
    const std::string_view bytes = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (detail::isPrintable(rune)) {
      out.append(bytes);
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            appendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
          } else {
            out += "\\U";
            appendHex(out, rune, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string invalidValue(std::string_view name, std::string_view value, std::string_view reason) {
  // Quoting comes before cutting, so the escapes count toward kValueLimit too.
  return "invalid value " + base::cutForLog(quote(value), kValueLimit) + " for flag -" +
         std::string(name) + ": " + std::string(reason);
}

}  // namespace flags
