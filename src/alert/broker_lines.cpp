/*
 * Builds each sentence about the broker connection as a new string around one shared phrase for
 * the broker; it keeps no state and writes nothing, so where a line goes is up to the caller.
 */
#include "alert/broker_lines.h"

#include "base/log.h"
#include "flags/flags.h"

namespace alert {

namespace {

std::string brokerAt(std::string_view brokerName) {
  return "the MQTT broker at " + std::string(brokerName);
}

}  // namespace

std::string cannotConnectLine(std::string_view brokerName, std::string_view reason) {
  return "Cannot connect to " + brokerAt(brokerName) + ": " + std::string(reason);
}

std::string connectedLine(std::string_view brokerName) {
  return "Connected to " + brokerAt(brokerName);
}

std::string connectionLostLine(std::string_view brokerName, std::string_view reason,
                               std::optional<std::string_view> sharedClientID) {
  std::string line = "Lost the connection to " + brokerAt(brokerName) + ": " + std::string(reason);
  if (sharedClientID) {
    // Quoting comes before cutting, so the limit of 80 applies to the quoted form, not to the bare
    // ID.
    line += "; is another client using the client ID " +
            base::cutForLog(flags::quote(*sharedClientID), 80) + "?";
  }
  return line;
}

std::string subscriptionRefusedLine(std::string_view topic) {
  return "The MQTT broker refused the subscription to " + base::escapeForLog(topic);
}

std::string waitingStatus(std::string_view brokerName) {
  // alert::brokerName gives an empty name for an address that does not parse; without this case
  // the status would break off after "at".
  if (brokerName.empty()) return "waiting for the MQTT broker";
  return "waiting for " + brokerAt(brokerName);
}

std::string waitingStatus(std::string_view brokerName, std::string_view reason) {
  return "waiting for " + brokerAt(brokerName) + ": " + std::string(reason);
}

}  // namespace alert
