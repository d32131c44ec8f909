// Alert delivery: the broker connection made from the options, and the alert itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "mqtt/client.h"

struct MQTTAlert {
  std::string Level;      // "warning" or "error"
  std::string Message;    // alert texts joined by " | "
  std::string Component;  // always "audio/backuprecorder"
};

// The JSON form: {"level":...,"msg":...,"component":...}, no white space.
std::string marshalMQTTAlert(const MQTTAlert& alert);

// The line printed when publishing an alert failed.
std::string formatMQTTSendError(const std::error_code& error);

// Hands the alert to the broker connection once, QoS 0, not retained, and returns at once; a
// failure is printed to `print` when it is known, which may be after later ticks' lines.
void sendMQTTAlert(mqtt::Client& client, const std::string& topic, const MQTTAlert& alert,
                   const base::LineSink& print);

// A text as a JSON string, quotes included, escaped as in the alert.
std::string quoteJSON(std::string_view text);

// The service's own status, retained on the status topic so that a newcomer sees it at once.
struct MQTTStatusSlot {
  std::int64_t Slot = 0;
  std::string State;                             // as the evaluation read it
  std::optional<std::int64_t> RemainingMinutes;  // whole minutes; empty while unknown
};
struct MQTTStatus {
  bool Online = true;
  std::string Console;  // "answering" or "silent"
  std::vector<MQTTStatusSlot> Slots;
  std::vector<std::string> Problems;  // reason kinds of the latest evaluation
};

// {"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",
// "remaining_minutes":118},...],"problems":["FREE_SPACE_LOW"]}, no white space.
std::string marshalMQTTStatus(const MQTTStatus& status);

// The last will for a status topic: {"online":false}, retained, QoS 1.
mqtt::Will MQTTStatusWill(const std::string& topic);

// Remembers what was last published on the status topic, so that a status goes out once per
// change and once after every accepted connection. Only what went out counts.
struct MQTTStatusPublication {
  std::string payload;
  std::uint64_t connection = 0;  // the client's connections() it went out on
  bool sending = false;          // a publish is on its way; its outcome decides
};

// Hands `status` over, retained at QoS 0, when it differs from the last one published or the
// client has connected anew since; nothing while the client is not connected (the
// reconnection brings it) or while the last one is still on its way. A failed publish is
// printed and the status goes out again on the next call. `last` must outlive the client's
// callbacks.
void sendMQTTStatus(mqtt::Client& client, const std::string& topic, const MQTTStatus& status,
                    MQTTStatusPublication& last, const base::LineSink& print);

// The broker option as a URL: ":1883" stands for 127.0.0.1:1883, and an address without a
// scheme is reached over TCP. Parsing is left to the client.
std::string brokerURL(std::string_view broker);

// Why the broker option can never connect, in a few words ("no port (tcp://HOST:PORT)"), so
// that the service refuses it at start instead of waiting for ever; nullopt when it may work,
// and also when it does not parse, which the client itself refuses.
std::optional<std::string> brokerAddressProblem(std::string_view broker);

// The broker option as a person would name it, without scheme or credentials:
// "broker.example:8883", "[::1]:1883", or a socket's path; empty when it cannot be parsed.
std::string MQTTBrokerName(std::string_view broker);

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
