// The lines about a console gone dark, and back.
#pragma once

#include <optional>
#include <string>

namespace console {

// Says once when a console that had answered stops answering, and once when it answers
// again. A console that never answered is left to the alerts alone.
struct SilenceWatch {
  bool answering = false;        // as of the latest reading
  bool silenceReported = false;  // the "No answer" line was printed and not yet taken back
};

// The line for this reading, if its answering differs from the previous one.
std::optional<std::string> watchSilence(SilenceWatch& watch, bool answering,
                                        const std::string& consoleHost);

}  // namespace console
