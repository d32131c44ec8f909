// Topic names a client may publish to.
#include <cstdint>

#include "mqtt/client.h"

namespace mqtt {

namespace {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool wellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    std::size_t length = 0;
    std::uint32_t low = 0;  // the smallest code point the length may carry
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++p;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, low = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, low = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, low = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> topicNameError(std::string_view topic) {
  if (topic.empty()) return "empty topic name";
  if (topic.size() > 0xFFFF) return "longer than 65535 bytes";
  if (topic.find('\0') != std::string_view::npos) return "NUL in a topic name";
  if (!wellFormedUtf8(topic)) return "not UTF-8";
  // Wildcards subscribe; a broker drops a client that publishes to one.
  for (const char wildcard : {'+', '#'}) {
    if (topic.find(wildcard) != std::string_view::npos)
      return std::string("wildcard \"") + wildcard + "\" in a topic name";
  }
  return std::nullopt;
}

}  // namespace mqtt
