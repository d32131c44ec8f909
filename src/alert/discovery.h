// What the service announces for Home Assistant's MQTT discovery, the test alert its button
// asks for, and where the other button acknowledges the alerts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alert/json.h"
#include "base/clock.h"
#include "mqtt/session.h"

namespace alert {

// Home Assistant's MQTT discovery: where and what the service announces about itself.
struct DiscoverySettings {
  std::string prefix;       // e.g. "homeassistant"
  std::string statusTopic;  // every entity reads it
  std::string clientID;     // one device per client ID
  std::string consoleHost;  // names the device
  // The device's name carries the client ID too ("WING at HOST (foh-a)"), so that two
  // watchers of one console differ; off for the default client ID.
  bool nameClientID = false;
};

// One retained config message.
struct DiscoveryConfig {
  std::string topic;
  std::string payload;
  bool operator==(const DiscoveryConfig&) const = default;
};

// The device's identifier, and with "_KEY" each entity's unique_id and object ID, one per
// client ID. "deckwarden_" and the client ID when it is made of [A-Za-z0-9_-] alone and does
// not end as a mapped one does; otherwise each other character (a stray byte too) written as
// "_", then "_" and eight hex digits of a hash of the whole client ID, so that "foh.1" and
// "foh/1" stay apart. A plain ID that ends in "_" and eight lowercase hex digits is mapped
// too, so that "foh_1_a7781873" never meets the mapped "foh.1".
std::string discoveryID(std::string_view clientID);

// PREFIX/COMPONENT/OBJECT_ID/config for each entity: recording, problem and console (binary
// sensors), slot1_state, slot2_state, slot1_time_left and slot2_time_left (sensors), and the
// test_alert and acknowledge buttons. Every sensor reads the status topic through a template over
// the status JSON, and is available while the status says online.
std::vector<DiscoveryConfig> discoveryConfigs(const DiscoverySettings& settings);

// Where Home Assistant says "online" when it starts, and forgets what was not retained. Its
// birth topic is a setting of its own, whatever the discovery prefix: its default, and
// PREFIX/status as well when that differs.
inline constexpr char kHomeAssistantBirthTopic[] = "homeassistant/status";
std::vector<std::string> discoveryBirthTopics(std::string_view prefix);

// Where a test alert is asked for: STATUSTOPIC/test-alert.
std::string testAlertTopic(std::string_view statusTopic);

// Where a person acknowledges the alerts: STATUSTOPIC/acknowledge.
std::string acknowledgeTopic(std::string_view statusTopic);

// The test alert: a warning that names the console, in the alerts' form.
Alert testAlert(std::string_view consoleHost);

// Hands every config over, retained at QoS 0, each standing in for the same config still
// waiting from an earlier announcement, and returns at once; if any fails, one line says how
// many.
void sendDiscovery(mqtt::Session& client, const std::vector<DiscoveryConfig>& configs,
                   const base::LineSink& print);

}  // namespace alert
