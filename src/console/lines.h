// The lines that outside input causes, each kind under its own limit: anyone who can send a
// datagram to the receive port can cause them, so none of them may flood the log.
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/rate_limit.h"
#include "osc/reports.h"
#include "osc/types.h"

namespace console {

class WingInputLines {
 public:
  explicit WingInputLines(const base::LineSink& print);

  // The receiver's reports.
  void malformed(const boost::asio::ip::udp::endpoint& from, const std::string& reason);
  void dropped(const boost::asio::ip::udp::endpoint& from, osc::DropKind kind,
               const std::string& reason);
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
