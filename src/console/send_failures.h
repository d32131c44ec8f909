// The lines about a poll whose requests cannot be sent.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "console/reports.h"

namespace console {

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

}  // namespace console
