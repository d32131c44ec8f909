// The service's own status on its status topic, and the will that stands in for it when the
// service is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mqtt/session.h"

namespace alert {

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
  bool Alerting = false;              // an alert of the current failure has been due
};

// {"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",
// "remaining_minutes":118},...],"problems":["FREE_SPACE_LOW"],"alerting":false},
// no white space.
std::string marshalMQTTStatus(const MQTTStatus& status);

// The last will for a status topic: {"online":false}, retained, QoS 1.
mqtt::Will MQTTStatusWill(const std::string& topic);

// Remembers what was last published on the status topic, so that a status goes out once per
// change and once after every accepted connection. Only what went out counts.
struct MQTTStatusPublication {
  std::string payload;
  std::uint64_t connection = 0;  // the client's connections() it went out on
  // The latest one handed over whose outcome is not known yet, and on which connection.
  std::optional<std::string> pending;
  std::uint64_t pendingConnection = 0;
  std::uint64_t handedOver = 0;  // counts the hand-overs, so that only the latest clears pending
};

// Hands `status` over, retained at QoS 0, when it differs from the last one published (or on
// its way) or the client has connected anew since; nothing while the client is not connected
// (the reconnection brings it). A status still waiting for the writer gives way to the newer
// one, so only the latest waits. A failed publish is printed and the status goes out again
// on the next call. `last` must outlive the client's callbacks.
void sendMQTTStatus(mqtt::Session& client, const std::string& topic, const MQTTStatus& status,
                    MQTTStatusPublication& last, const base::LineSink& print);

}  // namespace alert
