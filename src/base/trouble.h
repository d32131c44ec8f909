// Lasting trouble told without flooding the log: once when it starts, then now and then while
// it lasts, and its end only where it was told.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/line_sink.h"

namespace base {

// Lines about one matter that goes on come at most this often.
inline constexpr std::chrono::minutes kTroubleInterval{1};

// One matter that may go wrong for a while (requests that cannot reach the console, a broker
// that cannot be reached): its first line when it starts, then at most one every
// kTroubleInterval while it lasts, or one at once when its reason changes; when it ends, one
// line if any of it was told. The trouble's lines are warnings, its end a notice. Used on the
// service's one loop, so it takes no lock.
class Trouble {
 public:
  // `clock` paces the lines, which go to `print`; both must outlive the reporter.
  Trouble(Clock& clock, LineSink print);

  // The trouble goes on, for `reason`: prints the line `makeLine` builds if it is due. A
  // caller whose trouble counts as one whatever its cause gives no reason, and is paced by
  // time alone. `makeLine` is only called when the line is printed.
  void goesOn(const std::function<std::string()>& makeLine,
              std::optional<std::string_view> reason = std::nullopt);

  // A line of the trouble told at once, whatever the pace (a connection that was up is lost):
  // the next goesOn() is told as well, whatever its reason.
  void tell(std::string_view line);

  // The trouble is over: prints the line `makeLine` builds if any of the trouble was told.
  void over(const std::function<std::string()>& makeLine);

 private:
  Clock& clock_;
  const LineSink print_;
  bool told_ = false;     // some of the trouble was told and its end not yet
  bool pacing_ = false;   // goesOn() told a line at toldAt_, for reason_
  std::optional<std::string> reason_;
  Clock::time_point toldAt_{};
};

}  // namespace base
