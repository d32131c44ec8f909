// What a process inherits from whoever started it and must not keep: closed standard
// descriptors, and the signals that end it ignored or blocked.
#pragma once

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket or
// eventfd opened later takes one of their numbers and a line meant for the log goes into it.
// Call it before anything opens a descriptor. False when /dev/null cannot be opened.
bool fillClosedStandardDescriptors();

// SIGINT and SIGTERM to their default action and out of the signal mask, so that Ctrl-C and
// kill end the process whatever its parent set for them.
void restoreEndingSignals();

}  // namespace base
