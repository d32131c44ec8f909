// OSC 1.0: packets, their codec and printed form, the one-shot UDP sender and the receiver.
// Nothing here knows about consoles; see console/ for the conversation with one.
#pragma once

#include "osc/address.h"
#include "osc/codec.h"
#include "osc/format.h"
#include "osc/held.h"
#include "osc/receiver.h"
#include "osc/reports.h"
#include "osc/sender.h"
#include "osc/timetag.h"
#include "osc/types.h"
