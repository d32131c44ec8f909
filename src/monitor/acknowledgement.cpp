// A person's acknowledgement of the failure now alerting, and what ends it.
#include "monitor/acknowledgement.h"

#include <algorithm>
#include <string>

#include "base/duration.h"

namespace monitor {

namespace {

// acknowledge copies the failing check's problems, by kind and slot, into the caller's optional,
// and that copy is the whole state: while it is set, watchPass holds back alerts that fall due.
// watchPass calls reviewAcknowledgement after checkState and before it consults the copy, so a
// tick that ends the acknowledgement can already alert. Both functions announce a change through
// the caller's print.
std::string problemsText(const std::vector<Acknowledgement::Problem>& problems) {
  std::string text;
  for (const Acknowledgement::Problem& problem : problems) {
    if (!text.empty()) text += ", ";
    text += problemText(problem.kind, problem.slot);
  }
  return text;
}

}  // namespace

std::string problemText(ReasonKind kind, std::int64_t slot) {
  std::string text(reasonText(kind));
  if (slot >= 0) text += " on slot " + std::to_string(slot);
  return text;
}

Acknowledged acknowledge(std::optional<Acknowledgement>& acknowledgement, const CheckResult& check,
                         bool alerting, base::Clock::time_point now, const base::LineSink& print) {
  // Before its first alert a failure has told nobody yet: that alert always goes out.
  if (!alerting || check.ok) return Acknowledged::nothingAlerting;
  if (acknowledgement) return Acknowledged::already;
  Acknowledgement made{.since = now};
  for (const Reason& reason : check.reasons) made.problems.push_back({reason.kind, reason.slot});
  // Printed before the move below, which empties made.problems.
  print("Alerts acknowledged: no repeats for " + problemsText(made.problems) +
            " until a check finds no problem or another problem appears, for " +
            base::formatDuration(kAcknowledgementLasts) + " at most",
        base::Level::notice);
  acknowledgement = std::move(made);
  return Acknowledged::started;
}

void reviewAcknowledgement(std::optional<Acknowledgement>& acknowledgement,
                           const CheckResult& check, base::Clock::time_point now,
                           const base::LineSink& print) {
  if (!acknowledgement) return;
  std::string why;
  if (check.ok) {
    why = "a check found no problem";
  } else {
    // A problem that goes away does not end it: with NOT_RECORDING and FREE_SPACE_LOW on slot 1
    // acknowledged, either may clear and return while the other lasts. FREE_SPACE_LOW on slot 2
    // would be new.
    for (const Reason& reason : check.reasons) {
      const Acknowledgement::Problem problem{reason.kind, reason.slot};
      if (std::find(acknowledgement->problems.begin(), acknowledgement->problems.end(), problem) ==
          acknowledgement->problems.end()) {
        why =
            "a new problem, " + problemText(reason.kind, reason.slot) + ", alerts on its schedule";
        break;
      }
    }
    // A new problem is named in preference to the time limit; at exactly 12 hours the limit
    // already applies.
    if (why.empty() && now - acknowledgement->since >= kAcknowledgementLasts) {
      why = base::formatDuration(kAcknowledgementLasts) + " have passed, the alerts repeat again";
    }
  }
  if (why.empty()) return;
  print("Acknowledgement over: " + why, base::Level::notice);
  acknowledgement.reset();
}

}  // namespace monitor
