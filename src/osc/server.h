// The OSC receiver: one UDP socket, each datagram dispatched as a task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "osc/types.h"

namespace osc {

// Handlers by address, and one catch-all handler (registered under "*") that is called for
// every message.
class Dispatcher {
 public:
  using Handler = std::function<void(const Message&)>;
  // Also told when the message arrived: when its datagram was received or, for a bundle that
  // waited for its time tag, when that came. Handling may come later than arriving.
  using TimedHandler =
      std::function<void(const Message&, std::chrono::steady_clock::time_point arrived)>;
  void addMsgHandler(const std::string& address, Handler handler);
  void addMsgHandler(const std::string& address, TimedHandler handler);
  // As arrived now.
  void dispatch(const Message& message) const;
  void dispatch(const Message& message, std::chrono::steady_clock::time_point arrived) const;

 private:
  std::map<std::string, TimedHandler> handlers_;
  TimedHandler catchAll_;
};

// Packets the receive loop has handed over and nobody has dispatched yet. Without one, the
// server's own thread takes every burst at once, which costs a wake-up of that thread per
// burst. An owner that wakes regularly anyway can take them instead: it puts a HandOff into
// ServerOptions::handOff and calls run() whenever it wants what arrived handled. The server's
// thread then takes them only when `messages` or more wait, or `bytes` or more as decoded (a
// flood, and then everything that arrives for `maxWait` after it), a bundle is among them
// (so that time tags keep their timing), or, when further datagrams arrive, the oldest has
// waited `maxWait` or longer (so that an owner that stalls holds nothing up for long).
class HandOff {
 public:
  struct Limits {
    std::size_t messages = 64;
    // A few large messages fill the queue's byte bound long before the count says flood.
    std::size_t bytes = std::size_t{64} << 10;
    std::chrono::nanoseconds maxWait = std::chrono::seconds(2);
  };
  HandOff();
  explicit HandOff(Limits limits);
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Dispatches on the calling thread what has been handed over until now, in the order it
  // arrived; what arrives meanwhile waits for the next run. Does nothing while no server
  // uses it.
  void run();

  struct State;

 private:
  std::unique_ptr<State> state_;
  friend struct HandOffAccess;
};

// Which bound dropped a packet.
enum class DropKind {
  bundleTooFarAhead,  // its time tag lies beyond maxBundleAhead
  waitingFull,        // keeping it would pass maxBytesWaiting
  queueFull,          // the dispatch thread's queue is at maxMessagesQueued or maxBytesQueued
};

struct ServerOptions {
  std::string address;  // "host:port" to bind
  const Dispatcher* dispatcher = nullptr;
  // Datagrams from senders it refuses are dropped without a word; empty accepts all.
  std::function<bool(const boost::asio::ip::udp::endpoint&)> acceptSender;
  // Called for a datagram that claims to be a packet but cannot be decoded; it is dropped
  // and the receiver goes on.
  std::function<void(const boost::asio::ip::udp::endpoint& from, const std::string& reason)>
      onMalformed;
  // Bounds on what senders can make the receiver hold; what lies beyond one is dropped and
  // reported through onDropped.
  // A bundle whose time tag lies further ahead than this is not kept waiting.
  std::chrono::nanoseconds maxBundleAhead = std::chrono::seconds(60);
  // The most that bundles waiting for their time tags may hold in all, in bytes as decoded.
  std::size_t maxBytesWaiting = std::size_t{1} << 20;
  // The most messages, and bytes as decoded, waiting for the dispatch thread. A datagram
  // holds at most some 5,500 messages, so any one packet fits an empty queue by count; the
  // bytes are what bound the memory.
  std::size_t maxMessagesQueued = 8192;
  std::size_t maxBytesQueued = std::size_t{1} << 20;
  // Called for a packet, or a bundle inside one, that a bound drops; `reason` says which and
  // names the bound. It runs on the receive loop or on the dispatch thread.
  std::function<void(const boost::asio::ip::udp::endpoint& from, DropKind kind,
                     const std::string& reason)>
      onDropped;
  // Where handed-over packets wait to be dispatched; none: the server's own thread takes them
  // at once. It must outlive the call to listenAndServe.
  HandOff* handOff = nullptr;
  // Ends the receiver when stop is requested; it then returns Phase::receive with
  // operation_aborted. The service never stops it; this is for embedding and tests.
  std::stop_token stop;
};

// Why the receiver ended.
struct ServerEnd {
  enum class Phase { bind, receive } phase = Phase::bind;
  std::error_code error;
};

// Binds and receives on the calling thread until a bind or a receive error that is not
// transient; transient errors pause 5 ms, doubling to at most 1 s, reset by a success.
// Dispatching runs on one thread of the server's own, with timers for bundles whose time tag
// lies ahead; both what waits for that thread and what waits for a time tag are bounded.
ServerEnd listenAndServe(const ServerOptions& options);

// Interrupted call, too many open files (process or system), try again, timed out.
bool isTransientReceiveError(const std::error_code& error);

// The pause after the n-th transient receive error in a row (n >= 1): 5 ms, doubling, at
// most 1 s.
std::chrono::milliseconds transientErrorPause(int consecutiveErrors);

}  // namespace osc
