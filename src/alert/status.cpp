// The service's own status on its status topic, and the will that stands in for it when the
// service is gone.

#include <cstdint>
#include <string>
#include <system_error>

#include "alert/json.h"
#include "alert/status.h"
#include "base/log.h"

namespace alert {

std::string marshalMQTTStatus(const MQTTStatus& status) {
  std::string out = "{\"online\":";
  out += status.Online ? "true" : "false";
  out += ",\"console\":" + quoteJSON(status.Console) + ",\"slots\":[";
  for (std::size_t i = 0; i < status.Slots.size(); ++i) {
    const MQTTStatusSlot& slot = status.Slots[i];
    if (i > 0) out += ',';
    out += "{\"slot\":" + std::to_string(slot.Slot) + ",\"state\":" + quoteJSON(slot.State) +
           ",\"remaining_minutes\":" +
           (slot.RemainingMinutes ? std::to_string(*slot.RemainingMinutes) : "null") + "}";
  }
  out += "],\"problems\":[";
  for (std::size_t i = 0; i < status.Problems.size(); ++i) {
    if (i > 0) out += ',';
    out += quoteJSON(status.Problems[i]);
  }
  out += "],\"alerting\":";
  out += status.Alerting ? "true}" : "false}";
  return out;
}

mqtt::Will MQTTStatusWill(const std::string& topic) {
  return mqtt::Will{.topic = topic, .payload = "{\"online\":false}", .qos = 1, .retain = true};
}

void sendMQTTStatus(mqtt::Session& client, const std::string& topic, const MQTTStatus& status,
                    MQTTStatusPublication& last, const base::LineSink& print) {
  // Down now means a fresh connection later, and that publishes anyway.
  if (client.status() != mqtt::Status::connected) return;
  const std::uint64_t connection = client.connections();
  std::string payload = marshalMQTTStatus(status);
  if (last.pending ? (connection == last.pendingConnection && payload == *last.pending)
                   : (connection == last.connection && payload == last.payload))
    return;
  last.pending = payload;
  last.pendingConnection = connection;
  const std::uint64_t handOver = ++last.handedOver;
  client.publish(topic, payload, /*retain=*/true, mqtt::Importance::latest,
                 [&last, print, connection, handOver, payload](std::error_code error) mutable {
                   if (error == mqtt::errc::superseded) return;  // the newer one decides
                   if (handOver == last.handedOver) last.pending.reset();
                   if (error) {
                     print("Error sending MQTT status: " + error.message(), base::Level::err);
                     return;
                   }
                   last.payload = std::move(payload);
                   last.connection = connection;
                 });
}

}  // namespace alert
