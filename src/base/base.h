// What every other library stands on: the log and its output, lines kept from drowning it,
// lasting trouble told at a pace, clocks, durations as the log prints them, addresses' small
// rules, and the service manager.
#pragma once

#include "base/clock.h"       // the injectable monotonic clock that schedules read
#include "base/duration.h"    // durations as the log prints them
#include "base/host.h"        // when a host needs brackets before ":PORT"
#include "base/inherited.h"   // closed standard descriptors and ignored signals put right
#include "base/line_sink.h"   // where whole log lines go, each with its level
#include "base/log.h"         // escaping outside text, and plain line output
#include "base/log_output.h"  // standard output that never holds the loop
#include "base/notify.h"      // readiness, status and watchdog for the service manager
#include "base/port.h"        // what counts as a port number
#include "base/rate_limit.h"  // per-kind limits on lines that outside input causes
#include "base/trouble.h"     // lasting trouble told once, then now and then, and its end
#include "base/utf8.h"        // UTF-8 as the log, the options and the JSON read it
#include "base/version.h"     // the version the build names
#include "base/wall_clock.h"  // the wall clock, past 2038 on every target
