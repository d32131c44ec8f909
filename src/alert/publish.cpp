#include "alert/publish.h"

#include <string>
#include <system_error>

#include "base/log.h"

namespace alert {

std::string formatSendError(const std::error_code& error) {
  // Two operands joined by a space after a prefix that ends in one: two spaces in all.
  return "Error sending MQTT alert: " + std::string(" ") + error.message();
}

void sendAlert(mqtt::Session& client, const std::string& topic, const Alert& alert,
               const base::LineSink& print, mqtt::Importance importance, mqtt::QoS qos) {
  const std::string payload = marshalAlert(alert);
  client.publish(
      topic, payload, /*retain=*/false, importance,
      [print](std::error_code error) {
        if (error) print(formatSendError(error), base::Level::err);
      },
      qos);
}

}  // namespace alert
