// The reply handler: what the console's answers do to the status table.
#pragma once

#include "console/lines.h"
#include "console/status.h"
#include "osc/types.h"

namespace console {

// The reply handler, called for every message the console sends, in arrival order: stores
// the slot state and the remaining time, stamped with the polls sent so far. Other answers
// leave the table alone; unknown addresses and unfitting arguments are told in lines under
// their limits.
void handleReply(Status& table, const osc::Message& message, InputLines& lines);

}  // namespace console
