// What the service announces for Home Assistant's MQTT discovery: one device for the watch,
// its entities reading the retained status topic, and the test-alert and acknowledge buttons.

#include "alert/discovery.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/version.h"
#include "console/name.h"
#include "console/status.h"
#include "mqtt/errors.h"

namespace alert {

namespace {

// Keys of a JSON object written in order, values already in JSON form.
class JSONObject {
 public:
  JSONObject& raw(std::string_view key, std::string_view json) {
    out_ += out_.empty() ? '{' : ',';
    out_ += quoteJSON(key) + ':';
    out_ += json;
    return *this;
  }
  JSONObject& text(std::string_view key, std::string_view value) {
    return raw(key, quoteJSON(value));
  }
  std::string done() const { return out_.empty() ? "{}" : out_ + '}'; }

 private:
  std::string out_;
};

std::string textList(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += quoteJSON(items[i]);
  }
  return out + "]";
}

// Every template renders "None" for the will, which carries nothing but "online": that is
// the unknown state, and the entities are unavailable then anyway. Plain Jinja2 only.
std::string whileKnown(std::string_view field, std::string_view then) {
  return "{% if value_json." + std::string(field) + " is defined %}" + std::string(then) +
         "{% else %}None{% endif %}";
}

std::string slotState(int index) {
  return whileKnown("slots", "{{ value_json.slots[" + std::to_string(index) + "].state }}");
}

std::string slotMinutes(int index) {
  const std::string slot = "value_json.slots[" + std::to_string(index) + "]";
  return whileKnown("slots", "{% if " + slot + ".remaining_minutes is not none %}{{ " + slot +
                                 ".remaining_minutes }}{% else %}None{% endif %}");
}

const char kAvailability[] = "{{ 'online' if value_json.online else 'offline' }}";

}  // namespace

namespace {

bool allowedInID(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// FNV-1a: short, stable across versions and machines, and no more is asked of it than that
// two client IDs of one site differ.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// "_" and eight lowercase hex digits at the end: the form a mapped ID ends in.
bool endsLikeMapped(std::string_view id) {
  constexpr std::size_t kLength = 9;
  if (id.size() < kLength || id[id.size() - kLength] != '_') return false;
  return std::all_of(id.end() - 8, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string discoveryID(std::string_view clientID) {
  std::string id = "deckwarden_";
  bool mapped = false;
  for (std::string_view rest = clientID; !rest.empty();) {
    const base::Utf8Sequence sequence = base::decodeUtf8(rest);
    const std::size_t length = sequence.length == 0 ? 1 : sequence.length;  // a stray byte
    const bool kept = sequence.length == 1 && allowedInID(sequence.codePoint);
    id += kept ? rest[0] : '_';
    mapped = mapped || !kept;
    rest.remove_prefix(length);
  }
  if (!mapped && !endsLikeMapped(clientID)) return id;
  // Mapped IDs can meet ("foh.1" and "foh/1"), so the whole client ID is told by its hash.
  char hash[10];
  std::snprintf(hash, sizeof hash, "_%08x", static_cast<unsigned>(fnv1a(clientID)));
  return id + hash;
}

std::string testAlertTopic(std::string_view statusTopic) {
  return std::string(statusTopic) + "/test-alert";
}

std::string acknowledgeTopic(std::string_view statusTopic) {
  return std::string(statusTopic) + "/acknowledge";
}

std::vector<std::string> discoveryBirthTopics(std::string_view prefix) {
  std::vector<std::string> topics{kHomeAssistantBirthTopic};
  std::string own = std::string(prefix) + "/status";
  if (own != topics.front()) topics.push_back(std::move(own));
  return topics;
}

namespace {

std::string deviceName(const DiscoverySettings& settings) {
  std::string name = console::name(settings.consoleHost);
  if (settings.nameClientID) name += " (" + settings.clientID + ")";
  return name;
}

}  // namespace

std::vector<DiscoveryConfig> discoveryConfigs(const DiscoverySettings& settings) {
  const std::string device = discoveryID(settings.clientID);
  const std::string version(base::kVersion);
  const std::string deviceBlock = JSONObject()
                                      .raw("identifiers", textList({device}))
                                      .text("name", deviceName(settings))
                                      .text("model", "WING card recorder watch")
                                      .text("sw_version", version)
                                      .done();
  const std::string originBlock =
      JSONObject().text("name", "deckwarden").text("sw_version", version).done();

  // Each entity's own fields, their values in JSON form.
  struct Entity {
    std::string key, component, name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const auto text = [](std::string_view value) { return quoteJSON(value); };
  // The slot states in the status's own words.
  std::vector<std::string_view> words;
  for (const console::StateWord& state : console::kStateWords) words.push_back(state.word);
  const std::string recording(console::stateText(console::SlotState::rec));
  std::vector<Entity> entities;
  entities.push_back(
      {"recording",
       "binary_sensor",
       "Recording",
       {{"device_class", text("running")},
        {"value_template",
         text(whileKnown("slots", "{{ 'ON' if value_json.slots | selectattr('state', 'equalto', '" +
                                      recording + "') | list else 'OFF' }}"))}}});
  entities.push_back(
      {"problem",
       "binary_sensor",
       "Problem",
       {{"device_class", text("problem")},
        // On with the alerts, not with the first failing check: the attribute shows what the
        // latest check found meanwhile.
        {"value_template",
         text(whileKnown("alerting", "{{ 'ON' if value_json.alerting else 'OFF' }}"))},
        {"json_attributes_topic", text(settings.statusTopic)},
        {"json_attributes_template",
         text("{{ {'problems': value_json.problems | default([]), 'acknowledged': "
              "value_json.acknowledged | default(false)} | tojson }}")}}});
  entities.push_back(
      {"console",
       "binary_sensor",
       "Console answering",
       {{"device_class", text("connectivity")},
        {"entity_category", text("diagnostic")},
        {"value_template",
         text(whileKnown("console",
                         "{{ 'ON' if value_json.console == 'answering' else 'OFF' }}"))}}});
  for (int slot = 1; slot <= 2; ++slot) {
    const std::string n = std::to_string(slot);
    entities.push_back({"slot" + n + "_state",
                        "sensor",
                        "Slot " + n + " state",
                        {{"device_class", text("enum")},
                         {"options", textList(words)},
                         {"value_template", text(slotState(slot - 1))}}});
    entities.push_back({"slot" + n + "_time_left",
                        "sensor",
                        "Slot " + n + " time left",
                        {{"device_class", text("duration")},
                         {"unit_of_measurement", text("min")},
                         {"state_class", text("measurement")},
                         {"value_template", text(slotMinutes(slot - 1))}}});
  }
  entities.push_back({"test_alert",
                      "button",
                      "Send test alert",
                      {{"command_topic", text(testAlertTopic(settings.statusTopic))}}});
  entities.push_back({"acknowledge",
                      "button",
                      "Acknowledge alerts",
                      {{"command_topic", text(acknowledgeTopic(settings.statusTopic))}}});

  std::vector<DiscoveryConfig> configs;
  for (const Entity& entity : entities) {
    const std::string uniqueID = device + "_" + entity.key;
    JSONObject config;
    config.text("name", entity.name).text("unique_id", uniqueID);
    // A button has no state; every entity reads its availability from the status and its will.
    if (entity.component != "button") config.text("state_topic", settings.statusTopic);
    for (const auto& [key, value] : entity.fields) config.raw(key, value);
    config.text("availability_topic", settings.statusTopic)
        .text("availability_template", kAvailability)
        .raw("device", deviceBlock)
        .raw("origin", originBlock);
    configs.push_back(
        {settings.prefix + "/" + entity.component + "/" + uniqueID + "/config", config.done()});
  }
  return configs;
}

Alert testAlert(std::string_view consoleHost) {
  return Alert{
      .level = Level::warning,
      .message = "Test alert from deckwarden: alerts about the " + console::name(consoleHost) +
                 " reach this topic.",
      .component = kComponent,
  };
}

void sendDiscovery(mqtt::Session& client, const std::vector<DiscoveryConfig>& configs,
                   const base::LineSink& print) {
  // One line for the announcement, once every config's outcome is known: they go out and
  // fail together. A config that a later announcement stands in for is no failure.
  struct Outcomes {
    std::size_t waiting = 0, failed = 0;
    std::error_code first;
  };
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->waiting = configs.size();
  for (const DiscoveryConfig& config : configs) {
    client.publish(config.topic, config.payload, /*retain=*/true, mqtt::Importance::latest,
                   [print, outcomes, total = configs.size()](std::error_code error) {
                     if (error && error != mqtt::errc::superseded && outcomes->failed++ == 0)
                       outcomes->first = error;
                     if (--outcomes->waiting > 0 || outcomes->failed == 0) return;
                     print("Error sending " + std::to_string(outcomes->failed) + " of " +
                               std::to_string(total) +
                               " MQTT discovery configs: " + outcomes->first.message(),
                           base::Level::err);
                   });
  }
}

}  // namespace alert
