// The conversation with the console's card recorder, free of sockets: the status table (a
// value that the service owns), its expiry, the poll's requests, the reply handler, the
// console's port and name, and the lines about the console and about outside input. The
// service does the sending and the lookups.
#pragma once

#include "console/addresses.h"
#include "console/lines.h"
#include "console/name.h"
#include "console/port.h"
#include "console/reading.h"
#include "console/reply.h"
#include "console/requests.h"
#include "console/send_failures.h"
#include "console/silence.h"
#include "console/status.h"
#include "console/strangers.h"
#include "console/ticks.h"
