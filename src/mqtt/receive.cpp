// One handler per kind of packet the client receives.
#include "mqtt/session.h"

namespace mqtt::detail {

void receive(Connection& connection, const Packet& packet) {
  switch (packet.type()) {
    case PacketType::pingresp:
      return onPingresp(connection);
    default:
      return onUnexpected(connection, packet);
  }
}

namespace {

void pingAnswered(Connection& connection) {
  connection.ping.reset();
  connection.keepAliveTimer.cancel();  // the keep-alive task looks at the clocks anew
}

}  // namespace

void onPingresp(Connection& connection) {
  if (!connection.ping) return;
  switch (connection.ping->stage) {
    case Ping::Stage::queued:
      return;
    case Ping::Stage::writing:
      connection.ping->answeredWhileWriting = true;
      return;
    case Ping::Stage::written:
      return pingAnswered(connection);
  }
}

void onPingreqWritten(Connection& connection) {
  if (!connection.ping) return;
  connection.ping->stage = Ping::Stage::written;
  if (connection.ping->answeredWhileWriting) pingAnswered(connection);
}

// A second CONNACK, a PUBLISH for a subscription of some earlier session, acknowledgements of
// what we never sent, packets only a server receives: with a clean session and QoS 0 none
// needs an answer, so each is read (its length bounded by the reader) and dropped.
void onUnexpected(Connection&, const Packet&) {}

}  // namespace mqtt::detail
