#include "mqtt/receive.h"

#include <algorithm>
#include <string>

namespace mqtt::detail {

// A second CONNACK, and acknowledgements of what was never sent: with a clean session none
// needs an answer, so once it has passed its kind's checks each is dropped.
base::Result<> receive(Connection& connection, const Packet& packet, const Options& options) {
  if (auto checked = checkIncoming(packet); !checked) return checked;
  switch (packet.type()) {
    case PacketType::pingresp:
      onPingresp(connection);
      break;
    case PacketType::suback:
      onSuback(connection, packet, options);
      break;
    case PacketType::publish:
      onPublish(packet, options);
      break;
    case PacketType::puback:
      onPuback(connection, packet);
      break;
    default:
      break;
  }
  return {};
}

namespace {

void pingAnswered(Connection& connection) {
  connection.lastPingAnswer = connection.lastRead;  // the PINGRESP was the last packet read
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

// Each topic's return code, in the order subscribed; a SUBACK for no SUBSCRIBE of this
// connection, or one that does not fit it, answers nothing.
void onSuback(Connection& connection, const Packet& packet, const Options& options) {
  const auto suback = decodeSuback(packet);
  if (!suback || connection.subscribing != suback->packetId ||
      suback->returnCodes.size() != options.subscriptions.size())
    return;
  connection.subscribing.reset();
  for (std::size_t i = 0; i < suback->returnCodes.size(); ++i) {
    if (suback->returnCodes[i] == 0x80 && options.onSubscriptionRefused)
      options.onSubscriptionRefused(options.subscriptions[i]);
  }
}

// A PUBACK for a publish written on this connection ends its wait; one for anything else
// answers nothing.
void onPuback(Connection& connection, const Packet& packet) {
  const auto id = decodePuback(packet);
  if (!id) return;
  auto& waiting = connection.unacknowledged;
  const auto it = std::find_if(waiting.begin(), waiting.end(),
                               [&](const auto& w) { return w.packetId == *id; });
  if (it == waiting.end()) return;
  const bool wasFirst = it == waiting.begin();
  waiting.erase(it);
  if (wasFirst) connection.acknowledgeTimer.cancel();
  if (connection.onAcknowledged) connection.onAcknowledged(*id);
}

// Only the topics subscribed, matched exactly: they hold no wildcards. Subscribed at QoS 0, a
// message can only come at QoS 0; one at a higher QoS is a broker's fault, and left
// unanswered and undelivered.
void onPublish(const Packet& packet, const Options& options) {
  auto message = decodePublish(packet);
  if (!message || message->qos != 0 || !options.onMessage) return;
  const auto& topics = options.subscriptions;
  if (std::find(topics.begin(), topics.end(), message->topic) == topics.end()) return;
  options.onMessage(Message{
      .topic = std::move(message->topic),
      .payload = std::move(message->payload),
      .retained = message->retain,
  });
}

}  // namespace mqtt::detail
