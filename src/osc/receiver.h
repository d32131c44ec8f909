// The OSC receiver: one UDP socket read by a coroutine on the caller's event loop, bundles
// waiting in one queue ordered by due time with one timer for the earliest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/wall_clock.h"
#include "osc/reports.h"
#include "base/result.h"
#include "osc/types.h"

namespace osc {

struct ReceiverOptions {
  // Datagrams from senders it refuses are dropped before decoding, without a word; empty
  // accepts all.
  std::function<bool(const boost::asio::ip::udp::endpoint&)> acceptSender;
  // Every message, in arrival order: a datagram's messages in datagram order (a bundle's own
  // messages before those of the bundles inside it), a waiting bundle's when it falls due.
  std::function<void(const Message&)> onMessage;
  // A datagram that claims to be a packet but cannot be decoded; it is dropped and receiving
  // goes on.
  std::function<void(const boost::asio::ip::udp::endpoint& from, const std::string& reason)>
      onMalformed;
  // A packet, or a bundle inside one, that a bound drops; `reason` names the bound and, for
  // waitingFull, how many bundles and messages every bound has dropped in all.
  std::function<void(const boost::asio::ip::udp::endpoint& from, DropKind kind,
                     const std::string& reason)>
      onDropped;
  // A bundle (inner ones included) due further ahead than this is not kept.
  std::chrono::nanoseconds maxBundleAhead = std::chrono::seconds(60);
  // Bounds on what waits for time tags. Bytes count everything held: a fixed cost per
  // waiting bundle (its node in the queue) plus its messages as decoded.
  std::size_t maxBundlesWaiting = 1024;
  std::size_t maxBytesWaiting = std::size_t{1} << 20;
  // Read at most this many datagrams in a row, or this many bytes (large datagrams take
  // longest to decode), then let the loop's other work (timers) in.
  std::size_t datagramsPerTurn = 64;
  std::size_t bytesPerTurn = std::size_t{64} << 10;
  // The wall clock that time tags are read against.
  std::function<std::chrono::system_clock::time_point()> wallClock = base::wallClockNow;
};

// Owns the socket and the waiting bundles. All its work runs on `executor`, which must be
// single-threaded (an io_context run by one thread, or a strand); it has no thread of its own
// and takes no lock. Due times are read on `clock`. No handler is called after stop() or the
// destructor. Destroy it before the executor's context.
class Receiver {
 public:
  Receiver(boost::asio::any_io_executor executor, ReceiverOptions options,
           base::Clock& clock = base::steadyClock());
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds "host:port" (an empty host: every local address). Every-address IPv4 is widened to
  // both families where the host has IPv6.
  base::Result<> bind(const std::string& address);
  boost::asio::ip::udp::endpoint localEndpoint() const;

  // Receives asynchronously until a receive error that is not transient, which `onEnd` gets
  // once. Transient errors pause receiving 5 ms, doubling to at most 1 s, reset by a success.
  // Unbound, it ends at once with bad_file_descriptor. Started again, it ends the receiving
  // that the last start began (onEnd is not called for that) and keeps the waiting bundles.
  void start(std::function<void(std::error_code)> onEnd);
  // Stops receiving and drops the waiting bundles; onEnd is not called for a stop.
  void stop();

  // One datagram as if it had just been received from `from`, on the same path as the
  // socket's: for driving the receiver in-process.
  void handleDatagram(std::span<const std::uint8_t> datagram,
                      const boost::asio::ip::udp::endpoint& from);

  // What one waiting bundle holding these messages counts against maxBytesWaiting.
  static std::size_t waitingBytes(const std::vector<Message>& messages);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Interrupted call, too many open files (process or system), try again, timed out.
bool isTransientReceiveError(const std::error_code& error);

// The pause after the n-th transient receive error in a row (n >= 1): 5 ms, doubling, at
// most 1 s.
std::chrono::milliseconds transientErrorPause(int consecutiveErrors);

}  // namespace osc
