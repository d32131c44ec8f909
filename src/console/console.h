// The conversation with the console's card recorder: the status table (a value that the
// service owns), its expiry, the reply handler, the status poll, and the lines about the
// console and about outside input.
#pragma once

#include "console/addresses.h"
#include "console/client.h"
#include "console/lines.h"
#include "console/reading.h"
#include "console/reply.h"
#include "console/reports.h"
#include "console/send_failures.h"
#include "console/silence.h"
#include "console/status.h"
#include "console/strangers.h"
#include "console/ticks.h"
