// The monitor loop proper: the only part that talks to the console and the broker.
#include <chrono>
#include <thread>

#include "base/notify.h"
#include "monitor/monitor.h"

[[noreturn]] void wingLoop(WingClient& wing, BlockingMQTTClient& MQTTClient, const std::string& MQTTTopic,
                           const std::string& MQTTStatusTopic,
                           const std::function<void()>& takeAnswers,
                           const std::function<void()>& onTick) {
  WingLoopMemory memory;
  MQTTStatusPublication published;
  base::ServiceNotifier& notifier = base::ServiceNotifier::process();
  for (;;) {
    if (!wing.ticker.wait()) {
      // The ticker stops only while the process is ending; nothing is left to do.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    const WingStatusReading seen = wingWatchPass(
        memory, wing.oscClient.host, base::steadyClock().now(),
        [&] {
          wingReqWLIVEStatus(wing);
          if (takeAnswers) takeAnswers();
        },
        [&](const MQTTAlert& alert) { sendMQTTAlert(MQTTClient, MQTTTopic, alert); });
    if (!MQTTStatusTopic.empty()) {
      sendMQTTStatus(MQTTClient, MQTTStatusTopic, wingServiceStatus(seen, memory.check), published);
    }
    notifier.status(wingServiceSummary(wing.oscClient.host, seen,
                                       MQTTClient.status() == mqtt::Status::connected));
    notifier.watchdog();
    if (onTick) onTick();
  }
}
