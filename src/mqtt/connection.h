// The session's inner parts: what one accepted connection holds and the table of the session's
// states. Internal to the mqtt library.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"
#include "mqtt/queue.h"
#include "mqtt/transport.h"

namespace mqtt::detail {

// The outstanding PINGREQ. Only one that was written can be answered: a PINGRESP that comes
// while it still waits for the writer answers nothing, and one that comes while it is being
// written counts only once that write has completed (the two completions may reach the loop
// in either order).
struct Ping {
  enum class Stage { queued, writing, written };
  base::Clock::time_point queuedAt;
  Stage stage = Stage::queued;
  bool answeredWhileWriting = false;
};

// A connection the broker has accepted, shared by its tasks (reader, writer, keep-alive,
// hand-off expiry).
struct Connection {
  Connection(const boost::asio::any_io_executor& executor, std::unique_ptr<Stream> s,
             PacketReader r, OutgoingQueue::Limits limits)
      : stream(std::move(s)),
        reader(std::move(r)),
        queue(limits),
        writerWake(executor),
        keepAliveTimer(executor),
        handoffTimer(executor),
        acknowledgeTimer(executor) {}
  std::unique_ptr<Stream> stream;
  PacketReader reader;                         // may already hold bytes that came after CONNACK
  OutgoingQueue queue;                         // not yet taken by the writer
  boost::asio::steady_timer writerWake;        // cancelled when the queue gains a packet
  boost::asio::steady_timer keepAliveTimer;    // cancelled when a ping is answered
  boost::asio::steady_timer handoffTimer;      // cancelled when an empty queue gains a packet
  boost::asio::steady_timer acknowledgeTimer;  // cancelled when the first PUBACK due changes
  base::Clock::time_point acceptedAt, lastWrite, lastRead;
  base::Clock::time_point lastPingAnswer;  // the last PINGRESP, or the CONNACK
  std::string address;  // the IP address reached, when the broker's host is a name
  std::optional<Ping> ping;
  bool subscribed = false;  // its SUBSCRIBE was handed to the writer
  // Accepted by the first attempt after a loss that the broker caused, and whether that
  // attempt came without a pause: evidence, at this connection's loss, of a shared client ID.
  bool promptAfterBrokerLoss = false;
  bool withoutPause = false;
  // The SUBSCRIBE the broker has not answered yet: its packet identifier.
  std::optional<std::uint16_t> subscribing;
  // The QoS 1 publishes written (or being written) and not yet acknowledged, in the order
  // written, each with the time its PUBACK is due by (none yet while it is being written).
  struct Unacknowledged {
    std::uint16_t packetId;
    base::Clock::time_point dueBy;
  };
  std::deque<Unacknowledged> unacknowledged;
  // Told each packet identifier the broker acknowledged.
  std::function<void(std::uint16_t)> onAcknowledged;
};

// Where the session stands, and the connection that goes with it: there is one exactly while
// connected or disconnecting. Each move below is one row of the session's table; failed
// attempts leave the state as it is.
class SessionState {
 public:
  Status status() const { return status_; }
  bool connected() const { return status_ == Status::connected; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // disconnected -(start)-> connecting
  void start() {
    assert(status_ == Status::disconnected);
    status_ = Status::connecting;
  }
  // connecting or reconnecting -(an attempt succeeds)-> connected
  void accepted(std::shared_ptr<Connection> connection) {
    assert(status_ == Status::connecting || status_ == Status::reconnecting);
    connection_ = std::move(connection);
    status_ = Status::connected;
  }
  // connected -(read or write failure or time-out, ping time-out)-> disconnecting. False
  // when the connection was already lost, so that only the first failure acts.
  bool lose() {
    if (status_ != Status::connected) return false;
    status_ = Status::disconnecting;
    return true;
  }
  // disconnecting -(the tasks have stopped)-> reconnecting
  void stopped() {
    assert(status_ == Status::disconnecting);
    connection_.reset();
    status_ = Status::reconnecting;
  }

 private:
  Status status_ = Status::disconnected;
  std::shared_ptr<Connection> connection_;
};

// Where in a list of `count` brokers a client starts: the same place for the same client ID
// at every start, and places spread over the list for the IDs of a festival's many instances.
std::size_t firstServerFor(std::string_view clientID, std::size_t count);

// The packet identifier of the one SUBSCRIBE a connection sends.
inline constexpr std::uint16_t kSubscribeId = 1;

}  // namespace mqtt::detail
