// The monitor loop proper: the only part that talks to the console and the broker.
#include <chrono>
#include <thread>

#include "monitor/monitor.h"

[[noreturn]] void wingLoop(WingClient& wing, mqtt::Client& MQTTClient,
                           const std::string& MQTTTopic) {
  WingCheckResult wingCheckResult;
  for (;;) {
    if (!wing.ticker.wait()) {
      // The ticker stops only while the process is ending; nothing is left to do.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    wingLoopPass(
        wingCheckResult, [&wing] { wingReqWLIVEStatus(wing); },
        [&](const MQTTAlert& alert) { sendMQTTAlert(MQTTClient, MQTTTopic, alert); });
  }
}
