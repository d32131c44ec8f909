// Stands in for the sender until it lands: every call does nothing.
#include "base/notify.h"

namespace base {

ServiceNotifier& ServiceNotifier::process() {
  static ServiceNotifier notifier;
  return notifier;
}

void ServiceNotifier::ready() {}
void ServiceNotifier::status(std::string_view) {}
void ServiceNotifier::watchdog() {}

}  // namespace base
