// Keeps lines that outside input causes from drowning the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

// A token bucket: `burst` lines at once, then one more every `interval`. It counts what it
// refuses, so the next line it lets through can say how many were left out. Used on the
// service's one loop, so it takes no lock.
class RateLimit {
 public:
  // `clock` must outlive the limit.
  RateLimit(int burst, std::chrono::nanoseconds interval, Clock& clock);

  struct Admission {
    bool admitted = false;
    std::uint64_t leftOut = 0;  // refused since the last admitted line (when admitted)
  };
  Admission admit();

  // For reporting what was left out once the kind has gone quiet: the refused count since
  // the last admitted line, reset to zero, when there is one and the limit admits the line
  // that reports it (which counts against the limit); otherwise 0.
  std::uint64_t takeLeftOut();

 private:
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds slack_;  // (burst - 1) intervals
  bool take(Clock::time_point now);       // a token

  Clock& clock_;
  // When the bucket will be full again; never earlier than now once used.
  Clock::time_point full_ = Clock::time_point::min();
  std::uint64_t leftOut_ = 0;
};

// The limit for lines caused by outside input: 5 at once, then 5 a second.
constexpr int kOutsideLineBurst = 5;
constexpr std::chrono::milliseconds kOutsideLineInterval{200};

// One kind of log line under its own limit. `kind` names it in the line that reports what
// was left out: "... 1234 similar lines left out (kind)".
// Outside input that is dropped or ignored is worth a look, so its lines are warnings.
class LimitedLines {
 public:
  // Under the limit for outside input, paced by `clock`, its lines going to `sink` (empty:
  // standard output).
  LimitedLines(std::string kind, Clock& clock, LineSink sink);
  // Its own limit and level, for lines of the service's own troubles.
  LimitedLines(std::string kind, Clock& clock, LineSink sink, int burst,
               std::chrono::nanoseconds interval, Level level);

  // Prints the line `makeLine` builds, unless the limit is reached; it is only called when
  // the line is printed, so a flood costs no formatting.
  void print(const std::function<std::string()>& makeLine);

  // Prints the report of what was left out, if anything was and the limit allows a line.
  void flush();

 private:
  std::string leftOutLine(std::uint64_t count) const;
  void emit(const std::string& line) const;

  std::string kind_;
  RateLimit limit_;
  LineSink sink_;  // empty: standard output
  Level level_ = Level::warning;
};

}  // namespace base
