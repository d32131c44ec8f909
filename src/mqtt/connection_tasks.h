// The tasks of one accepted connection (reader, writer, keep-alive, hand-off expiry) and how
// packets join its queue. Internal to the mqtt library.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "mqtt/connection.h"
#include "mqtt/options.h"
#include "mqtt/queue.h"

namespace mqtt::detail {

// Runs a publish's `done` with its outcome later, on the executor, unless the session is gone
// by then.
using Complete = std::function<void(std::function<void(std::error_code)> done, std::error_code)>;

class ConnectionTasks {
 public:
  // Each outlives the tasks; `stop` is requested when the session is gone.
  ConnectionTasks(const Options& options, SessionState& state, std::stop_token stop,
                  Complete complete);

  // Runs the accepted connection until it is lost and its tasks have stopped, then fails what
  // still waits in its queue with errc::not_connected and moves the state on. Why it was lost.
  boost::asio::awaitable<std::error_code> serve(std::shared_ptr<Connection> connection);

  // The live connection is lost: close it and wake its tasks, which then stop. Only the first
  // failure is the reason.
  void lose(std::error_code why);

  // A control packet (PINGREQ, SUBSCRIBE), given the hand-off deadline; and a publish, which
  // may give way in the bounded queue.
  void pushControl(Connection& connection, Outgoing item);
  void enqueue(Connection& connection, Outgoing item);

 private:
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> keepAliveLoop(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> handoffLoop(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> acknowledgeLoop(std::shared_ptr<Connection> c);
  base::Clock::time_point keepAliveDue(const Connection& c) const;
  void wakeFor(Connection& c, bool wasEmpty);

  const Options& options_;
  base::Clock& clock_;
  SessionState& state_;
  std::stop_token stop_;
  Complete complete_;
  std::error_code lossReason_;
};

}  // namespace mqtt::detail
