// Handing the service's status to the broker connection, and its will.
#include "alert/publish_status.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace alert {

mqtt::Will statusWill(const std::string& topic) {
  return mqtt::Will{.topic = topic, .payload = kOfflineStatus, .qos = 1, .retain = true};
}

void sendStatus(mqtt::Session& client, const std::string& topic, const Status& status,
                StatusPublication& last, const base::LineSink& print) {
  // Down now means a fresh connection later, and that publishes anyway.
  if (client.status() != mqtt::Status::connected) return;
  const std::uint64_t connection = client.connections();
  std::string payload = marshalStatus(status);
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
