// The alert's JSON form, written by hand: the escaping must match byte for byte what
// subscribers already parse, and no library writes exactly this.

#include "alert/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace alert {

namespace {

// Walks the text one UTF-8 sequence at a time, so that multi-byte characters are copied whole and
// only single bytes reach the switch of escapes.
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = base::decodeUtf8(text.substr(i)).length;
    // A byte that starts no valid sequence becomes the escape for U+FFFD and is skipped alone, so
    // decoding resumes at the very next byte: two stray bytes in a row give two escapes.
    if (length == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (length == 1) {
      const char c = text[i];
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        // Kept out so that the payload can sit inside HTML unchanged.
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (static_cast<std::uint8_t>(c) < 0x20) {
            out.append("\\u00");
            out.push_back(hex[static_cast<std::uint8_t>(c) >> 4]);
            out.push_back(hex[static_cast<std::uint8_t>(c) & 0xF]);
          } else {
            out.push_back(c);
          }
      }
    } else if (length == 3 && text[i] == '\xE2' && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in JavaScript.
      out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

}  // namespace

std::string_view levelText(Level level) {
  return level == Level::error ? "error" : "warning";
}

std::string marshalAlert(const Alert& alert) {
  const std::string_view level = levelText(alert.level);
  std::string out;
  out.reserve(level.size() + alert.message.size() + alert.component.size() + 40);
  out.append("{\"level\":");
  appendString(out, level);
  out.append(",\"msg\":");
  appendString(out, alert.message);
  out.append(",\"component\":");
  appendString(out, alert.component);
  out.push_back('}');
  return out;
}

// The status and discovery payloads use this too, so a change to the escaping reaches them as
// well.
std::string quoteJSON(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

}  // namespace alert
