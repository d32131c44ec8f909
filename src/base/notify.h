// Telling the service manager that the service is ready, what it does and that it is alive.
#pragma once

#include <string_view>

namespace base {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once; does nothing when unset.
  static ServiceNotifier& process();   // the process's one notifier
  void ready();                        // READY=1
  void status(std::string_view text);  // STATUS=text; sent only when text changed
  void watchdog();                     // WATCHDOG=1 when due; cheap to call every tick
};

}  // namespace base
