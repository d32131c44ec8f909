// The service is never quiet while it cannot see: a console gone dark, its own death, and what
// it tells the service manager. The real binary against mosquitto and the simulated console.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "system_helpers.h"

namespace {

using namespace testing_support;
using namespace system_test;
using Clock = std::chrono::steady_clock;

const std::string kStatusTopic = "site/deckwarden/status";

std::string statusPayload(const std::string& console, const std::string& slots,
                          const std::string& problems) {
  return kStatusTopic + " {\"online\":true,\"console\":\"" + console + "\",\"slots\":[" + slots +
         "],\"problems\":[" + problems + "]}";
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
  // The count began with the line, as for a console silent from start.
  const auto after = lines(service.process.out().substr(mark));
  const auto silentAt = std::find(after.begin(), after.end(), silentLine);
  ASSERT_NE(silentAt, after.end());
  ASSERT_NE(silentAt + 1, after.end());
  EXPECT_EQ(*(silentAt + 1), notAlerting(kUnknown1, 1, 60));
  EXPECT_NE(std::find(after.begin(), after.end(), "Sending alert: " + message), after.end());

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
  Service service(console.address(), freeUdpPort(), broker.port(),
                  {"-mqttstatustopic=" + kStatusTopic});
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
  // Unchanged, it is not sent again every second.
  std::this_thread::sleep_for(2s);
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

// A Unix datagram socket in the role of the service manager.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_ = dir_.file("notify");
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // Waits until a received datagram holds `line` as one of its lines; every line received
  // so far is kept in `heard`.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!line.empty() && std::find(heard.begin(), heard.end(), line) != heard.end()) {
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      for (const auto& l : lines(std::string(buffer, static_cast<std::size_t>(n)))) {
        heard.push_back(l);
      }
    }
  }
  std::vector<std::string> heard;

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
};

// Enable once the notifier's sender has landed (base/notify.cpp stands in without sending).
TEST(ServiceManager, DISABLED_ReadyAtOnceStatusWhileWaitingAndWhileWatchingAndAWatchdog) {
  LoopbackLease console;
  Mosquitto broker;
  broker.stop();  // down at start: ready must not wait for it
  NotifySocket manager;
  Service service(
      console.address(), freeUdpPort(), broker.port(), {},
      {.environment = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "2000000"}}});
  ASSERT_TRUE(manager.waitFor("READY=1", 2s)) << testing::PrintToString(manager.heard);
  EXPECT_TRUE(manager.waitFor(
      "STATUS=waiting for the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()), 2s))
      << testing::PrintToString(manager.heard);
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3s)) << testing::PrintToString(manager.heard);

  broker.start();
  EXPECT_TRUE(manager.waitFor(
      "STATUS=watching the WING at " + console.address() + ": no answer; broker connected", 10s))
      << testing::PrintToString(manager.heard);
  manager.heard.clear();
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3s)) << testing::PrintToString(manager.heard);
  // The summary changes rarely; it is not sent again on every tick.
  std::this_thread::sleep_for(3s);
  manager.waitFor("", 100ms);  // takes in what has arrived
  EXPECT_EQ(std::count_if(manager.heard.begin(), manager.heard.end(),
                          [](const std::string& l) { return l.starts_with("STATUS="); }),
            0)
      << testing::PrintToString(manager.heard);
}

}  // namespace
