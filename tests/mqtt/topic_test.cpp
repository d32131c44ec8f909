/*
 * Runs a table of topic names through mqtt::checkTopicName and compares each verdict, acceptance
 * or the exact reason for refusal, with the expected one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/topic.h"

namespace {

TEST(TopicName, ReasonsATopicCannotBePublishedTo) {
  struct Case {
    std::string topic;
    // nullopt where the topic is accepted.
    std::optional<std::string> reason;
  };
  // 65535 is the most a two-byte MQTT length can hold, so 65536 fails. The NUL case passes its
  // length, 3, or the string would end at "a".
  const Case cases[] = {
      {"/kel/alert", std::nullopt},
      {"site/deckwarden/status", std::nullopt},
      {"caf\xC3\xA9/\xF0\x9F\x8E\x9A", std::nullopt},  // two- and four-byte sequences
      {std::string(65535, 'a'), std::nullopt},
      {"", "empty topic name"},
      {"a/+/b", "wildcard \"+\" in a topic name"},
      {"a/#", "wildcard \"#\" in a topic name"},
      {std::string("a\0b", 3), "NUL in a topic name"},
      {std::string(65536, 'a'), "longer than 65535 bytes"},
      {"\xFF", "not UTF-8"},
      {"a\xC3", "not UTF-8"},             // cut short
      {"\xC0\xAF", "not UTF-8"},          // overlong "/"
      {"\xED\xA0\x80", "not UTF-8"},      // a surrogate
      {"\xF4\x90\x80\x80", "not UTF-8"},  // above U+10FFFF
      {"\xE2\x82", "not UTF-8"},
      {"\x80", "not UTF-8"},  // a lone continuation byte
  };
  for (const auto& c : cases) {
    const base::Verdict verdict = mqtt::checkTopicName(c.topic);
    // error() is read only on refusal.
    EXPECT_EQ(verdict ? std::nullopt : std::optional(verdict.error()), c.reason)
        << "topic of " << c.topic.size() << " bytes: " << c.topic.substr(0, 20);
  }
}

}  // namespace
