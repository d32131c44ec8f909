// What a person reads when the schedule finds an alert due: each reason's text, their join,
// the level, and the line that says the alert goes out.
#pragma once

#include "alert/json.h"
#include "base/line_sink.h"
#include "monitor/check.h"

namespace alert {

// The alert of an evaluation that monitor::alertDue found due: the text of every reason,
// whether due itself or not, joined by " | " in the evaluation's order; an error when any
// reason is critical, a warning otherwise. Prints "Sending alert: MESSAGE" (at err for an
// error, warning for a warning) and returns the alert, for the caller to hand over at once.
Alert dueAlert(const monitor::CheckResult& check, const base::LineSink& print);

}  // namespace alert
