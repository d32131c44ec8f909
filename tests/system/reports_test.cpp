// The service is never quiet while it cannot see: a console gone dark, its own death, and what
// it tells the service manager. The real binary against mosquitto and the simulated console.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/manager_socket.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"
#include "support/tick_watch.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const std::string kStatusTopic = "site/deckwarden/status";

std::string statusPayload(const std::string& console, const std::string& slots,
                          const std::string& problems, bool alerting = false) {
  return kStatusTopic + " {\"online\":true,\"console\":\"" + console + "\",\"slots\":[" + slots +
         "],\"problems\":[" + problems + "],\"alerting\":" + (alerting ? "true" : "false") +
         ",\"acknowledged\":false}";
}
std::string slotJSON(int slot, const std::string& state, const std::string& minutes) {
  return "{\"slot\":" + std::to_string(slot) + ",\"state\":\"" + state +
         "\",\"remaining_minutes\":" + minutes + "}";
}

bool received(const Subscriber& subscriber, const std::string& message,
              std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const auto all = subscriber.messages();
        return std::find(all.begin(), all.end(), message) != all.end();
      },
      timeout);
}

struct Wingsim {
  explicit Wingsim(const LoopbackLease& console)
      : process({WINGSIM_BIN, "-listen", console.address()}, {.pipeStdin = true}) {
    EXPECT_TRUE(process.waitForOutText("wingsim listening on", 5s)) << process.err();
  }
  // Writes one command and waits for its confirmation line.
  void command(const std::string& line, const std::string& confirmation) {
    process.writeStdin(line + "\n");
    EXPECT_TRUE(process.waitForOutText(confirmation + "\n", 5s)) << process.err();
  }
  Process process;
};

// Recording on both slots, then the console goes dark: the log names it after ten seconds, the
// silent console's alert reaches the broker, the status topic says so, and the way back is
// told once too.
TEST(DarkConsole, IsNamedAlertedAndWelcomedBack) {
  LoopbackLease console;
  Mosquitto broker;
  Subscriber alerts(broker.port(), "/kel/alert");
  Subscriber status(broker.port(), kStatusTopic);
  Wingsim wingsim(console);
  Service service(console.address(), freeUdpPort(), broker.port(),
                  {"-mqttstatustopic", kStatusTopic});
  const std::string recording =
      statusPayload("answering", slotJSON(1, "REC", "120") + "," + slotJSON(2, "REC", "120"), "");
  ASSERT_TRUE(received(status, recording, 10s)) << testing::PrintToString(status.messages());

  const std::size_t mark = service.process.out().size();
  wingsim.command("silent on", "silent on");
  const auto darkAt = Clock::now();
  const std::string silentLine = "No answer from the WING at " + console.address() +
                                 " for 10s: its card slots count as unknown";
  ASSERT_TRUE(service.process.waitForOutText(silentLine + "\n", 15s)) << service.process.out();
  EXPECT_GE(Clock::now() - darkAt, 9s);
  ASSERT_TRUE(received(
      status,
      statusPayload("silent", slotJSON(1, "UNKNOWN", "null") + "," + slotJSON(2, "UNKNOWN", "null"),
                    "\"UNKNOWN\",\"NOT_RECORDING\""),
      5s))
      << testing::PrintToString(status.messages());

  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(darkAt + 35s - Clock::now());
  ASSERT_TRUE(alerts.waitForMessages(1, left)) << service.process.out().substr(mark);
  EXPECT_LT(Clock::now() - darkAt, 35s);
  const std::string message = kUnknownText1 + " | " + kUnknownText2 + " | " + kNotRecordingText;
  EXPECT_EQ(alerts.messages().front(), "/kel/alert {\"level\":\"error\",\"msg\":\"" + message +
                                           "\",\"component\":\"audio/backuprecorder\"}");
  // The count began with the line, as for a console silent from start. Each value expires on
  // its own, so a tick that comes late under load, between the arrivals of the last poll's
  // answers, may find one of them stale a tick before the rest: the count then began one
  // tick before the line, and no earlier.
  const auto after = lines(service.process.out().substr(mark));
  const auto silentAt = std::find(after.begin(), after.end(), silentLine);
  ASSERT_NE(silentAt, after.end());
  ASSERT_NE(silentAt + 1, after.end());
  const int earlier = static_cast<int>(std::count_if(after.begin(), silentAt, [](const auto& l) {
    return l.rfind("Not alerting for reason ", 0) == 0;
  }));
  EXPECT_LE(earlier, 1) << testing::PrintToString(after);
  EXPECT_EQ(*(silentAt + 1), notAlerting(kUnknown1, 1 + earlier, 60));
  EXPECT_NE(std::find(after.begin(), after.end(), "Sending alert: " + message), after.end());
  // The status says so from the alert on.
  EXPECT_TRUE(received(
      status,
      statusPayload("silent", slotJSON(1, "UNKNOWN", "null") + "," + slotJSON(2, "UNKNOWN", "null"),
                    "\"UNKNOWN\",\"NOT_RECORDING\"", true),
      5s))
      << testing::PrintToString(status.messages());

  wingsim.command("silent off", "silent off");
  ASSERT_TRUE(
      service.process.waitForOutText("The WING at " + console.address() + " answers again\n", 5s))
      << service.process.out().substr(mark);
  EXPECT_TRUE(received(status, recording, 5s));
  const std::string out = service.process.out();
  EXPECT_EQ(out.find(silentLine), out.rfind(silentLine)) << "said more than once";
}

// The status is retained, follows the console, comes back after a broker restart, and the will
// takes its place when the service is killed.
TEST(StatusTopic, RetainedFollowsTheConsoleSurvivesABrokerRestartAndTheWillStandsIn) {
  LoopbackLease console;
  Mosquitto broker;
  Wingsim wingsim(console);
  TickWatch ticks;
  Service service(console.address(), freeUdpPort(), broker.port(),
                  {"-mqttstatustopic=" + kStatusTopic}, ticks.environment());
  Subscriber status(broker.port(), kStatusTopic);
  const std::string recording =
      statusPayload("answering", slotJSON(1, "REC", "120") + "," + slotJSON(2, "REC", "120"), "");
  ASSERT_TRUE(received(status, recording, 10s)) << testing::PrintToString(status.messages());
  const std::string log = broker.log();
  EXPECT_NE(log.find("Will message specified (16 bytes) (r1, q1)."), std::string::npos) << log;
  EXPECT_NE(log.find("Received PUBLISH from deckwarden (d0, q0, r1, m0, '" + kStatusTopic + "'"),
            std::string::npos)
      << log;

  wingsim.command("slot2 STOP", "slot2 state STOP");
  wingsim.command("free1 300000", "slot1 free 300000 ms");
  const std::string changed =
      statusPayload("answering", slotJSON(1, "REC", "5") + "," + slotJSON(2, "STOP", "120"),
                    "\"FREE_SPACE_LOW\"");
  ASSERT_TRUE(received(status, changed, 5s)) << testing::PrintToString(status.messages());
  // Unchanged, it is not sent again every second: two more ticks have handed theirs over
  // by the third's watchdog, and the second's had a tick's time to arrive.
  ticks.collect();
  ASSERT_TRUE(ticks.waitForCount(ticks.count() + 3, 10s));
  const auto messages = status.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), changed), 1)
      << testing::PrintToString(messages);
  {
    Subscriber late(broker.port(), kStatusTopic);
    EXPECT_TRUE(late.waitForMessages(1, 5s));
    EXPECT_EQ(late.messages(), std::vector<std::string>{changed});
  }

  // A restarted broker keeps nothing; the service's new connection brings the status back.
  broker.stop();
  broker.start();
  {
    Subscriber afterRestart(broker.port(), kStatusTopic);
    EXPECT_TRUE(received(afterRestart, changed, 15s)) << broker.log();
  }

  service.process.kill();
  Subscriber afterDeath(broker.port(), kStatusTopic);
  EXPECT_TRUE(received(afterDeath, kStatusTopic + " {\"online\":false}", 5s))
      << testing::PrintToString(afterDeath.messages());
}

// Ready while the broker is down, so that systemctl start returns at once; then what the
// service does, and the watchdog from the start-up wait and from the loop's tick.
TEST(ServiceManager, ReadyAtOnceStatusWhileWaitingAndWhileWatchingAndAWatchdog) {
  LoopbackLease console;
  Mosquitto broker;
  broker.stop();  // down at start: ready must not wait for it
  const std::string socket = uniqueAbstractName();
  ManagerSocket manager(socket);
  Service service(console.address(), freeUdpPort(), broker.port(), {},
                  {.environment = {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "2000000"}},
                   .unsetEnvironment = {"WATCHDOG_PID"}});
  // A few seconds, for a loaded machine or a sanitizer build; a start that waited for the
  // broker would never get here.
  ASSERT_TRUE(manager.waitFor("READY=1", 5s)) << testing::PrintToString(manager.pending());
  EXPECT_TRUE(manager.waitFor(
      "STATUS=waiting for the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()), 5s))
      << testing::PrintToString(manager.pending());
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3s)) << testing::PrintToString(manager.pending());
  EXPECT_EQ(manager.take()[0], "READY=1");  // once, and first

  broker.start();
  EXPECT_TRUE(manager.waitFor(
      "STATUS=watching the WING at " + console.address() + ": no answer; broker connected", 10s))
      << testing::PrintToString(manager.pending());
  manager.take();
  // The summary changes rarely; it is not sent again on every tick, the watchdog is. Each
  // tick sends its summary before its watchdog, so three watchdogs cover two whole ticks.
  std::vector<std::string> later;
  eventually(
      [&] {
        for (std::string& datagram : manager.take()) later.push_back(std::move(datagram));
        return std::count(later.begin(), later.end(), "WATCHDOG=1") >= 3;
      },
      10s);
  EXPECT_GE(std::count(later.begin(), later.end(), "WATCHDOG=1"), 2)
      << testing::PrintToString(later);
  EXPECT_EQ(std::count_if(later.begin(), later.end(),
                          [](const std::string& l) { return !l.starts_with("WATCHDOG="); }),
            0)
      << testing::PrintToString(later);
}

}  // namespace
