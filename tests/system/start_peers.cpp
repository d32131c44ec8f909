// Starts what a system test starts (a broker, a subscriber, the simulated console and the
// service), prints their process ids on one line, and waits to be killed, as a test binary
// that dies in the middle of a test would be.

#include <chrono>
#include <iostream>
#include <thread>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

int main() {
  using namespace testing_support;
  LoopbackLease console;
  Mosquitto broker;
  Subscriber subscriber(broker.port(), "/kel/alert");
  Process wingsim({WINGSIM_BIN, "-listen", console.address()});
  Service service(console.address(), freeUdpPort(), broker.port());
  if (!wingsim.waitForOutText("wingsim listening on", 10s) ||
      !service.process.waitForOutText("Not alerting", 10s)) {
    return 1;
  }
  std::cout << "pids " << broker.pid() << " " << subscriber.pid() << " " << wingsim.pid() << " "
            << service.process.pid() << std::endl;
  std::this_thread::sleep_for(60s);  // killed long before
  return 0;
}
