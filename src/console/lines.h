// The lines that outside input causes, each kind under its own limit: anyone who can send a
// datagram to the receive port can cause them, so none of them may flood the log.
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/rate_limit.h"
#include "osc/types.h"

namespace console {

class InputLines {
 public:
  // The lines go to `print`, paced by `clock`, which must outlive them.
  InputLines(base::Clock& clock, const base::LineSink& print);

  // The receiver's reports: a datagram that cannot be decoded, a bundle due too far ahead,
  // and a packet dropped because too much waits already.
  void malformed(const boost::asio::ip::udp::endpoint& from, const std::string& reason);
  void droppedTooFarAhead(const boost::asio::ip::udp::endpoint& from, const std::string& reason);
  void droppedWaitingFull(const boost::asio::ip::udp::endpoint& from, const std::string& reason);
  // The reply handler's.
  void unfitting(const osc::Message& message);
  void unimplemented(const osc::Message& message);

  // Reports how many lines the limits left out, where the limits allow that line now; called
  // once a tick, so that a flood's tail is told when it ends.
  void flush();

 private:
  base::LimitedLines malformed_;
  base::LimitedLines farBundles_;
  base::LimitedLines waitingBundles_;
  base::LimitedLines unfitting_;
  base::LimitedLines unimplemented_;
};

}  // namespace console
