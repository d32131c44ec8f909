// What the service announces for Home Assistant's MQTT discovery, and the test alert its
// button asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alert/json.h"
#include "base/clock.h"
#include "mqtt/client.h"

namespace alert {

// Home Assistant's MQTT discovery: where and what the service announces about itself.
struct MQTTDiscoverySettings {
  std::string prefix;       // e.g. "homeassistant"
  std::string statusTopic;  // every entity reads it
  std::string clientID;     // one device per client ID
  std::string wingHost;     // names the device
};

// One retained config message.
struct MQTTDiscoveryConfig {
  std::string topic;
  std::string payload;
  bool operator==(const MQTTDiscoveryConfig&) const = default;
};

// "deckwarden_" and the client ID, every character outside [A-Za-z0-9_-] written as "_": the
// device's identifier, and with "_KEY" each entity's unique_id and object ID.
std::string MQTTDiscoveryID(std::string_view clientID);

// PREFIX/COMPONENT/OBJECT_ID/config for each entity: recording, problem and console (binary
// sensors), slot1_state, slot2_state, slot1_time_left and slot2_time_left (sensors), and the
// test_alert button. Every sensor reads the status topic through a template over the status
// JSON, and is available while the status says online.
std::vector<MQTTDiscoveryConfig> MQTTDiscoveryConfigs(const MQTTDiscoverySettings& settings);

// Where Home Assistant says "online" when it starts, and forgets what was not retained.
std::string MQTTDiscoveryBirthTopic(std::string_view prefix);

// Where a test alert is asked for: STATUSTOPIC/test-alert.
std::string MQTTTestAlertTopic(std::string_view statusTopic);

// The test alert: a warning that names the console, in the alerts' form.
MQTTAlert MQTTTestAlert(std::string_view wingHost);

// Hands every config over, retained at QoS 0, and returns at once; a failed one is printed.
void sendMQTTDiscovery(mqtt::Client& client, const std::vector<MQTTDiscoveryConfig>& configs,
                       const base::LineSink& print);

}  // namespace alert
