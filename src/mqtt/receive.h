// One handler per kind of packet the client receives, each run only once the packet has
// passed its kind's checks. Internal to the mqtt library.
#pragma once

#include "base/result.h"
#include "mqtt/connection.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"

namespace mqtt::detail {

// A packet that arrives on an accepted connection; `options` says what was subscribed and
// whom to tell. An error when the packet breaks its kind's rules, or is of a kind a client
// never receives: the connection is then lost for that reason.
base::Result<> receive(Connection& connection, const Packet& packet, const Options& options);
void onPingresp(Connection& connection);
void onSuback(Connection& connection, const Packet& packet, const Options& options);
void onPublish(const Packet& packet, const Options& options);
void onPuback(Connection& connection, const Packet& packet);
// The writer has written the outstanding PINGREQ.
void onPingreqWritten(Connection& connection);

}  // namespace mqtt::detail
