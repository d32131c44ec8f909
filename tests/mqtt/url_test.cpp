/*
 * Checks how broker addresses are split, which are refused, and how ports are read. Most cases are
 * table rows that a loop feeds to the parser, with the text of the row shown in a failure, so a
 * new case is one more row. The tests share no state and run in any order.
 */
#include "mqtt/url.h"

#include <gtest/gtest.h>

#include "base/port.h"

namespace {

struct Parsed {
  const char* text;
  const char* scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  const char* host;
  const char* port;
  const char* path;
};

TEST(ParseUrl, SplitsEveryPart) {
  // The rows pin the order of work: split first, decode after. "p%3Aw%2Fd" becomes "p:w/d" without
  // its colon or slash ending a part, and in "u:a:b" the first colon divides, leaving "a:b".
  const Parsed cases[] = {
      {"tcp://127.0.0.1:1883", "tcp", {}, {}, "127.0.0.1", "1883", ""},
      {"TCP://Broker.example:1883", "tcp", {}, {}, "Broker.example", "1883", ""},
      {"MQTT+SSL://h:8883", "mqtt+ssl", {}, {}, "h", "8883", ""},
      {"tcp://[::1]:1883", "tcp", {}, {}, "::1", "1883", ""},
      {"ws://[::1]/mqtt", "ws", {}, {}, "::1", "", "/mqtt"},
      {"ws://h:9001/mqtt/x?a=b", "ws", {}, {}, "h", "9001", "/mqtt/x?a=b"},
      {"ws://h?a=b", "ws", {}, {}, "h", "", "?a=b"},
      {"tcp://user:secret@h:1", "tcp", "user", "secret", "h", "1", ""},
      {"tcp://user@h:1", "tcp", "user", {}, "h", "1", ""},
      {"tcp://user:@h:1", "tcp", "user", "", "h", "1", ""},
      {"tcp://@h:1", "tcp", "", {}, "h", "1", ""},
      {"tcp://us%40er:p%3Aw%2Fd@h:1", "tcp", "us@er", "p:w/d", "h", "1", ""},
      // An unescaped "@" in the password: the last "@" ends the user information.
      {"tcp://u:p@ss@h:1", "tcp", "u", "p@ss", "h", "1", ""},
      {"tcp://u:a:b@h:1", "tcp", "u", "a:b", "h", "1", ""},
      {"unix:///tmp/x.sock", "unix", {}, {}, "", "", "/tmp/x.sock"},
      {"unix://broker.sock", "unix", {}, {}, "broker.sock", "", ""},
      {"tcp://", "tcp", {}, {}, "", "", ""},
      {"tcp://:1883", "tcp", {}, {}, "", "1883", ""},
      {"tcp://h:", "tcp", {}, {}, "h", "", ""},
      {"tcp://h:65535", "tcp", {}, {}, "h", "65535", ""},
      {"socks5h://proxy", "socks5h", {}, {}, "proxy", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = mqtt::parseUrl(c.text);
    // Ends the whole test at a refused address, because the lines below dereference the result.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(ParseUrl, RejectsMalformedAddresses) {
  // Each row breaks one rule: 65536 is one past the last port, "%4@" lacks a second hex digit, and
  // a blank or line break is refused even in the path.
  const char* cases[] = {
      "tcp://h:abc",   "tcp://h:1883x", "tcp://h:65536",  "tcp://h:99999999999",
      "tcp://h:-1",    "tcp://h:1:2",   "tcp://[::1",     "tcp://[::1]x:1",
      "tcp://[]:1",    "tcp://[zz]:1",  "127.0.0.1:1883", "://h:1",
      "1tcp://h:1",    "t_p://h:1",     "tcp://h%zz:1",   "tcp://us%4@h:1",
      "tcp://us%@h:1", "tcp://a b:1",   "ws://h/a b",     "ws://h/a\r\nX: y",
  };
  for (const char* text : cases) EXPECT_FALSE(mqtt::parseUrl(text)) << text;
}

TEST(ParseUrl, WithoutUserInfoKeepsEverythingElse) {
  // The brackets of an IPv6 host are not part of the parsed host, so they have to be put back
  // here.
  EXPECT_EQ(mqtt::parseUrl("ws://u:p@h:9001/mqtt?x=1")->withoutUserInfo(), "ws://h:9001/mqtt?x=1");
  EXPECT_EQ(mqtt::parseUrl("wss://u@[::1]/m")->withoutUserInfo(), "wss://[::1]/m");
}

// The one port rule that broker URLs, the TCP transport and OSC addresses share.
TEST(ParsePort, DecimalDigitsUpTo65535) {
  // Zero counts as a port. "0065535" passes with seven digits, so the value is what is limited,
  // not the length.
  const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
      {"0", 0},           {"1883", 1883}, {"65535", 65535},
      {"0065535", 65535}, {"65536", {}},  {"99999999999999999", {}},
      {"", {}},           {"+1", {}},     {"-1", {}},
      {" 1", {}},         {"1 ", {}},     {"0x10", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(base::parsePort(text), port) << text;
  // Leading zeros are a number like any other, in a broker address too.
  EXPECT_EQ(mqtt::parseUrl("tcp://h:001883")->port, "001883");
}

}  // namespace
