// What a person reads about the broker connection, where it depends on outside text.
#include "alert/broker_lines.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BrokerConnectionLines, ALostConnectionAsksAboutTheClientIDOnlyWhenShared) {
  const std::string lost = "Lost the connection to the MQTT broker at b.example:1883: reset";
  EXPECT_EQ(alert::connectionLostLine("b.example:1883", "reset", std::nullopt), lost);
  EXPECT_EQ(alert::connectionLostLine("b.example:1883", "reset", "foh.1"),
            lost + "; is another client using the client ID \"foh.1\"?");
}

// The client ID is the user's text: quoted with its controls escaped, so that the line stays
// one line, and cut, so that it stays short.
TEST(BrokerConnectionLines, TheClientIDIsQuotedEscapedAndCut) {
  const std::string line = alert::connectionLostLine("b:1883", "reset", "a\"b\nc");
  EXPECT_TRUE(line.ends_with("the client ID \"a\\\"b\\nc\"?")) << line;

  const std::string cut = alert::connectionLostLine("b:1883", "reset", std::string(300, 'x'));
  EXPECT_TRUE(cut.ends_with("the client ID \"" + std::string(79, 'x') + "... (222 more bytes)?"))
      << cut;
}

TEST(BrokerConnectionLines, ARefusedSubscriptionEscapesTheTopic) {
  EXPECT_EQ(alert::subscriptionRefusedLine("ha/status\n"),
            "The MQTT broker refused the subscription to ha/status\\n");
}

}  // namespace
