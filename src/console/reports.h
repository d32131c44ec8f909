// What the console side tells the user when it cannot see the console, each at a bounded
// pace: strangers answering in its place, requests that cannot be sent, a console gone dark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"

// Lines about the same ongoing matter come at most this often.
inline constexpr std::chrono::minutes wingReportInterval{1};

// Names the senders of ignored answers: the first datagram from an address, then at most one
// a minute per address. It remembers a fixed number of addresses; when all of them were named
// within the last minute, a further address is counted instead of named, so that neither
// memory nor the log grows with the number of senders. The count is told with the next line.
class WingStrangers {
 public:
  static constexpr std::size_t kRemembered = 16;

  WingStrangers(std::string consoleHost, base::Clock& clock);

  // The lines to print for one ignored datagram from `sender`; usually none.
  std::vector<std::string> ignored(const boost::asio::ip::udp::endpoint& sender);

 private:
  struct Named {
    boost::asio::ip::address address;
    base::Clock::time_point at;
  };

  const std::string consoleHost_;
  base::Clock& clock_;
  std::vector<Named> named_;  // at most kRemembered
  std::uint64_t unnamed_ = 0;
};

// Names a console that the poll's requests cannot reach (its host does not resolve, no socket,
// the write fails): one line when it starts, then at most one a minute while it lasts, and one
// when requests go out again.
class WingSendFailures {
 public:
  WingSendFailures(std::string consoleHost, base::Clock& clock);

  // The outcome of one poll: the first error among its requests, or none when all went out.
  // Returns the line to print, if any.
  std::optional<std::string> polled(const std::error_code& firstError);

 private:
  const std::string consoleHost_;
  base::Clock& clock_;
  bool failing_ = false;
  base::Clock::time_point lastLine_{};
};

// Says once when a console that had answered stops answering, and once when it answers
// again. A console that never answered is left to the alerts alone.
struct WingSilenceWatch {
  bool answering = false;        // as of the latest reading
  bool silenceReported = false;  // the "No answer" line was printed and not yet taken back
};

// The line for this reading, if its answering differs from the previous one.
std::optional<std::string> wingWatchSilence(WingSilenceWatch& watch, bool answering,
                                            const std::string& consoleHost);
