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
    bool hashed;  // followed by "_" and eight hex digits
  } cases[] = {
      // Made of the allowed characters alone: as before, so installed entities stay.
      {"deckwarden", "deckwarden_deckwarden", false},
      {"deckwarden-foh", "deckwarden_deckwarden-foh", false},
      {"foh_1", "deckwarden_foh_1", false},
      {"", "deckwarden_", false},
      // Ending almost as a mapped ID does: kept.
      {"foh_1_a778187", "deckwarden_foh_1_a778187", false},
      {"foh_1_a778187g", "deckwarden_foh_1_a778187g", false},
      {"foh_1-a7781873", "deckwarden_foh_1-a7781873", false},
      {"foh_1_A7781873", "deckwarden_foh_1_A7781873", false},
      // Ending as one does ("foh.1" maps to deckwarden_foh_1_a7781873): mapped too, so the
      // two never meet.
      {"foh_1_a7781873", "deckwarden_foh_1_a7781873", true},
      {"_00000000", "deckwarden__00000000", true},
      // Anything else: one "_" per character, a stray byte too, and the whole ID's hash.
      {"stage left/1.a", "deckwarden_stage_left_1_a", true},
      {"\xc3\xa9 \xc3\xbc", "deckwarden____", true},
      {"caf\xff", "deckwarden_caf_", true},
      {"+#", "deckwarden___", true},
  };
  for (const auto& c : cases) {
    const std::string id = discoveryID(c.clientID);
    if (!c.hashed) {
      EXPECT_EQ(id, c.id) << c.clientID;
      continue;
    }
    ASSERT_EQ(id.size(), c.id.size() + 9) << c.clientID << ": " << id;
    EXPECT_EQ(id.substr(0, c.id.size() + 1), c.id + "_") << c.clientID;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", c.id.size() + 1), std::string::npos) << id;
  }
}

// IDs that once met now stay apart, and each is made of Home Assistant's characters only.
TEST(DiscoveryID, DifferentClientIDsGiveDifferentIDs) {
  const std::vector<std::string> clientIDs = {
      "foh.1", "foh_1",         "foh/1", "foh 1", "foh-1", "\xc3\xa9 \xc3\xbc", "\xc3\xa9_\xc3\xbc",
      "__ _",  "foh_1_a7781873"};
  std::set<std::string> ids;
  for (const auto& clientID : clientIDs) {
    const std::string id = discoveryID(clientID);
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << id;
    ids.insert(id);
    EXPECT_EQ(discoveryID(clientID), id);  // stable
  }
  EXPECT_EQ(ids.size(), clientIDs.size());
  EXPECT_EQ(discoveryID("foh_1"), "deckwarden_foh_1");
  EXPECT_EQ(discoveryID("foh.1"), "deckwarden_foh_1_a7781873");
}

TEST(DiscoveryConfigs, OneTopicPerEntityUnderThePrefixAndUniqueIDs) {
  const auto configs = discoveryConfigs(
      {.prefix = "ha", .statusTopic = "s", .clientID = "a-b", .consoleHost = "10.0.0.5"});
  std::set<std::string> topics;
  for (const auto& config : configs) {
    topics.insert(config.topic);
    const std::string objectID = config.topic.substr(
        config.topic.find('/', 3) + 1, config.topic.rfind('/') - config.topic.find('/', 3) - 1);
    EXPECT_NE(config.payload.find("\"unique_id\":\"" + objectID + "\""), std::string::npos)
        << config.payload;
  }
  EXPECT_EQ(topics, (std::set<std::string>{
                        "ha/binary_sensor/deckwarden_a-b_recording/config",
                        "ha/binary_sensor/deckwarden_a-b_problem/config",
                        "ha/binary_sensor/deckwarden_a-b_console/config",
                        "ha/sensor/deckwarden_a-b_slot1_state/config",
                        "ha/sensor/deckwarden_a-b_slot2_state/config",
                        "ha/sensor/deckwarden_a-b_slot1_time_left/config",
                        "ha/sensor/deckwarden_a-b_slot2_time_left/config",
                        "ha/button/deckwarden_a-b_test_alert/config",
                        "ha/button/deckwarden_a-b_acknowledge/config",
                    }));
  EXPECT_EQ(testAlertTopic("s"), "s/test-alert");
  EXPECT_EQ(acknowledgeTopic("s"), "s/acknowledge");
  EXPECT_EQ(discoveryBirthTopics("ha"),
            (std::vector<std::string>{"homeassistant/status", "ha/status"}));
  EXPECT_EQ(discoveryBirthTopics("homeassistant"),
            std::vector<std::string>{"homeassistant/status"});
}

// Two watchers of one console are two devices of two names; the default client ID names none.
TEST(DiscoveryConfigs, TheDeviceNameCarriesAClientIDThatIsNotTheDefault) {
  const struct {
    bool nameClientID;
    std::string name;
  } cases[] = {
      {false, R"("name":"WING at 192.168.1.50")"},
      {true, R"x("name":"WING at 192.168.1.50 (foh-a \"x\")")x"},
  };
  for (const auto& c : cases) {
    const auto configs = discoveryConfigs({.prefix = "ha",
                                           .statusTopic = "s",
                                           .clientID = "foh-a \"x\"",
                                           .consoleHost = "192.168.1.50",
                                           .nameClientID = c.nameClientID});
    ASSERT_EQ(configs.size(), 9u);
    for (const auto& config : configs) {
      const auto device = config.payload.find(R"("device":{)");
      ASSERT_NE(device, std::string::npos);
      EXPECT_NE(config.payload.find(c.name, device), std::string::npos) << config.payload;
    }
  }
}

// The states a slot sensor may show are the words the status writes, every one of them, in
// the order the log and the console use.
TEST(DiscoveryConfigs, SlotStateOptionsAreTheStatusWords) {
  const auto configs = discoveryConfigs(
      {.prefix = "ha", .statusTopic = "s", .clientID = "a", .consoleHost = "10.0.0.5"});
  int slotSensors = 0;
  for (const auto& config : configs) {
    if (!config.topic.ends_with("_state/config")) continue;
    ++slotSensors;
    EXPECT_NE(config.payload.find(R"("options":["REC","PLAY","PAUSE","STOP","UNKNOWN"])"),
              std::string::npos)
        << config.payload;
  }
  EXPECT_EQ(slotSensors, 2);
}

}  // namespace
