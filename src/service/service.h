// The service: builds the long-lived parts from the settings, runs them on one event loop,
// and says why it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/notify.h"
#include "console/console.h"
#include "service/settings.h"

namespace service {

// Why the service ended; it runs until its receiver cannot go on.
struct End {
  int exitStatus = 1;
  std::string line;  // for standard error
};

// What the service takes from its surroundings; tests put in their own.
struct Surroundings {
  base::Clock* clock = &base::steadyClock();  // the tick's grid and the pace of the lines
  base::LineSink print;                       // the log; empty: standard output
  base::ServiceNotifier* notifier = nullptr;  // the service manager; none: nothing is sent
  // The tick's own timer on the one-second grid; without it, whoever runs the loop calls
  // tick().
  bool ownTicks = true;
};

class Service {
 public:
  Service(boost::asio::io_context& io, Settings settings, Surroundings surroundings = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks the TLS files, binds the receiver, tells the service manager it is ready, starts
  // the broker connection, the console's lookup and the ticks. The console is polled once the
  // broker has accepted the connection; what arrives before is dropped. Returns an end at
  // once, before anything connects, when the TLS files cannot be used or the receive address
  // cannot be bound.
  std::optional<End> start();

  // One tick: read the table, evaluate it, print and schedule, hand the alert and the status
  // to the broker connection without waiting, notify the service manager, send the next
  // poll. Before the broker first accepted, only the watchdog is fed.
  void tick();

  // Set once the service has ended; the loop is stopped then.
  const std::optional<End>& ended() const;
  // True once the broker has first accepted and the ticks poll the console.
  bool watching() const;
  const console::Status& table() const;
  boost::asio::ip::udp::endpoint receiveEndpoint() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Runs the service on the calling thread until it ends, with the process's service manager;
// returns why it ended.
End run(const Settings& settings);

}  // namespace service
