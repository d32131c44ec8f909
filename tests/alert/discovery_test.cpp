// The names of what the service announces for Home Assistant; the configs themselves are
// rendered against a real broker in the service's tests.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "alert/alert.h"

using namespace alert;

namespace {

TEST(DiscoveryID, OnlyCharactersHomeAssistantAllowsInAnID) {
  const struct {
    std::string clientID, id;
  } cases[] = {
      {"deckwarden", "deckwarden_deckwarden"},
      {"deckwarden-foh", "deckwarden_deckwarden-foh"},
      {"stage left/1.a", "deckwarden_stage_left_1_a"},
      {"", "deckwarden_"},
      {"caf\xc3\xa9", "deckwarden_caf__"},  // each byte of a UTF-8 sequence
      {"+#", "deckwarden___"},
  };
  for (const auto& c : cases) EXPECT_EQ(MQTTDiscoveryID(c.clientID), c.id) << c.clientID;
}

TEST(DiscoveryConfigs, OneTopicPerEntityUnderThePrefixAndUniqueIDs) {
  const auto configs = MQTTDiscoveryConfigs(
      {.prefix = "ha", .statusTopic = "s", .clientID = "a.b", .wingHost = "10.0.0.5"});
  std::set<std::string> topics;
  for (const auto& config : configs) {
    topics.insert(config.topic);
    const std::string objectID = config.topic.substr(
        config.topic.find('/', 3) + 1, config.topic.rfind('/') - config.topic.find('/', 3) - 1);
    EXPECT_NE(config.payload.find("\"unique_id\":\"" + objectID + "\""), std::string::npos)
        << config.payload;
  }
  EXPECT_EQ(topics, (std::set<std::string>{
                        "ha/binary_sensor/deckwarden_a_b_recording/config",
                        "ha/binary_sensor/deckwarden_a_b_problem/config",
                        "ha/binary_sensor/deckwarden_a_b_console/config",
                        "ha/sensor/deckwarden_a_b_slot1_state/config",
                        "ha/sensor/deckwarden_a_b_slot2_state/config",
                        "ha/sensor/deckwarden_a_b_slot1_time_left/config",
                        "ha/sensor/deckwarden_a_b_slot2_time_left/config",
                        "ha/button/deckwarden_a_b_test_alert/config",
                    }));
  EXPECT_EQ(MQTTTestAlertTopic("s"), "s/test-alert");
  EXPECT_EQ(MQTTDiscoveryBirthTopic("ha"), "ha/status");
}

}  // namespace
