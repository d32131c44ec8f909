#include "mqtt/topic.h"

#include <string>
#include <utility>

#include "base/utf8.h"

namespace mqtt {

namespace {

// Shortest forms only, no surrogates, nothing above U+10FFFF: what a broker accepts.
bool wellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = base::decodeUtf8(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

base::Verdict checkTopicName(std::string_view topic) {
  if (topic.empty()) return "empty topic name";
  if (topic.size() > 0xFFFF) return "longer than 65535 bytes";
  if (topic.find('\0') != std::string_view::npos) return "NUL in a topic name";
  if (!wellFormedUtf8(topic)) return "not UTF-8";
  // Wildcards subscribe; a broker drops a client that publishes to one.
  for (const char wildcard : {'+', '#'}) {
    if (topic.find(wildcard) != std::string_view::npos)
      return std::string("wildcard \"") + wildcard + "\" in a topic name";
  }
  return {};
}

}  // namespace mqtt
