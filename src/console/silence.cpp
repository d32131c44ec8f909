/*
 * Turns successive readings into at most one line per change, by comparing each with the flag kept
 * in the caller's SilenceWatch.
 */
#include "console/silence.h"

#include "base/duration.h"
#include "console/name.h"
#include "console/reading.h"

namespace console {

std::optional<std::string> watchSilence(SilenceWatch& watch, bool answering,
                                        const std::string& consoleHost) {
  const bool was = watch.answering;
  watch.answering = answering;
  if (was && !answering) {
    watch.silenceReported = true;
    return "No answer from the " + name(consoleHost) + " for " +
           base::formatDuration(kAnswerLifetime) + ": its card slots count as unknown";
  }
  // The very first answer also turns false into true; without silenceReported it would be
  // announced as a return.
  if (!was && answering && watch.silenceReported) {
    watch.silenceReported = false;
    return "The " + name(consoleHost) + " answers again";
  }
  return std::nullopt;
}

}  // namespace console
