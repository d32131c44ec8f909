// Handing the service's status to the broker connection, and the will that stands in for it
// when the service is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "alert/status.h"
#include "base/line_sink.h"
#include "mqtt/session.h"

namespace alert {

// The last will for a status topic: kOfflineStatus, retained, QoS 1.
mqtt::Will statusWill(const std::string& topic);

// Remembers what was last published on the status topic, so that a status goes out once per
// change and once after every accepted connection. Only what went out counts.
struct StatusPublication {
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
void sendStatus(mqtt::Session& client, const std::string& topic, const Status& status,
                StatusPublication& last, const base::LineSink& print);

}  // namespace alert
