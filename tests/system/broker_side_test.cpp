// The real binary against a real mosquitto and what other clients of it do: a flood on Home
// Assistant's birth topic and on the button, restarts of the broker and a second instance with
// the same client ID, and an outage long enough for the reconnection pauses to grow.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A field of /proc/PID/status in kB, such as VmHWM (the peak resident size).
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// User and system CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Publishes `payload` on `topic` as fast as mosquitto_pub can for `seconds`, at most `count`
// times.
Process flood(const Mosquitto& broker, const std::string& topic, const std::string& payload,
              int seconds, int count) {
  return Process({"timeout", std::to_string(seconds), "sh", "-c",
                  "yes '" + payload + "' | head -n " + std::to_string(count) +
                      " | mosquitto_pub -p " + std::to_string(broker.port()) + " -t '" + topic +
                      "' -l"});
}

// 20 s of "online" on the birth topic at full speed, then a flood of presses: the alert due at
// the fifteenth tick arrives on time, memory and the log stay small, the service is idle soon
// after, and the nine configs are still retained.
TEST(BrokerSide, ABirthFloodAndAPressFloodStarveNothing) {
  LoopbackLease console;
  Mosquitto broker;
  Subscriber alerts(broker.port(), "/kel/alert");
  Service service(console.address(), freeUdpPort(), broker.port(),
                  {"-mqttstatustopic", "dw/status", "-mqttdiscovery", "homeassistant"});
  ASSERT_TRUE(service.process.waitForOutText("Not alerting", 20s)) << service.process.out();
  const auto watching = SteadyClock::now();

  Process births = flood(broker, "homeassistant/status", "online", 20, 5'000'000);
  std::optional<double> alertAfter;
  while (births.running() && secondsSince(watching) < 30) {
    if (!alertAfter && !alerts.messages().empty()) alertAfter = secondsSince(watching);
    std::this_thread::sleep_for(100ms);
  }
  births.waitExit(10s);
  Process presses = flood(broker, "dw/status/test-alert", "PRESS", 5, 1'000'000);
  presses.waitExit(15s);
  if (!alertAfter && alerts.waitForMessages(1, 5s)) alertAfter = secondsSince(watching);
  ASSERT_TRUE(alertAfter) << service.process.out().substr(0, 4000);

  // Idle soon after: the broker still delivers what it queued for the service during the
  // flood (a few seconds of it, the broker the slower of the two), and then nothing is left.
  const auto floodEnded = SteadyClock::now();
  std::optional<double> idleAfter;
  for (int quietSeconds = 0; !idleAfter && secondsSince(floodEnded) < 60;) {
    const double cpuBefore = cpuSeconds(service.process.pid());
    std::this_thread::sleep_for(1s);
    quietSeconds = cpuSeconds(service.process.pid()) - cpuBefore < 0.05 ? quietSeconds + 1 : 0;
    if (quietSeconds == 2) idleAfter = secondsSince(floodEnded) - 2;
  }
  const long peakKb = statusKb(service.process.pid(), "VmHWM");
  const auto out = lines(service.process.out());
  std::cout << "[birth flood] first alert after " << *alertAfter << " s; peak resident " << peakKb
            << " kB; " << out.size() << " log lines; idle "
            << (idleAfter ? std::to_string(*idleAfter) + " s" : std::string("never")) << " after\n";
  // Due at the fifteenth tick; polls keep their second, with room for a loaded machine. Under
  // a sanitizer or the emulator, resident size means nothing, and the emulated service reads
  // the flood slower than the broker sends it.
  const bool measured = !kSanitized && !underEmulation();
  EXPECT_LT(*alertAfter, underEmulation() ? 40.0 : 20.0);
  if (measured) {
    EXPECT_LT(peakKb, 16 * 1024);
  }
  EXPECT_LT(out.size(), 300u) << service.process.out().substr(0, 4000);
  ASSERT_TRUE(idleAfter || underEmulation());
  if (idleAfter) {
    EXPECT_LT(*idleAfter, measured ? 15.0 : 40.0);
  }
  EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](const std::string& line) {
    return line.starts_with("Error sending");
  })) << service.process.out().substr(0, 4000);

  Subscriber retained(broker.port(), "homeassistant/+/+/config");
  EXPECT_TRUE(retained.waitForMessages(9, 5s));
  EXPECT_EQ(retained.messages().size(), 9u);
}

const std::string kHint = "; is another client using the client ID \"deckwarden\"?";

// When each hint line of `service` was first seen, in seconds from `start`, while `until`
// runs; polls its output.
std::vector<double> watchHints(const std::vector<Process*>& services,
                               std::vector<std::vector<double>>& times,
                               SteadyClock::time_point start, double until) {
  std::vector<std::size_t> seen(services.size(), 0);
  times.assign(services.size(), {});
  while (secondsSince(start) < until) {
    for (std::size_t i = 0; i < services.size(); ++i) {
      const auto out = lines(services[i]->out());
      const auto hints = std::count_if(
          out.begin(), out.end(), [](const std::string& line) { return line.ends_with(kHint); });
      for (; seen[i] < std::size_t(hints); ++seen[i]) times[i].push_back(secondsSince(start));
    }
    std::this_thread::sleep_for(200ms);
  }
  return {};
}

// Three restarts 2.3 s apart give no hint; two instances that share the client ID both give it
// in each of two minutes.
TEST(BrokerSide, TheClientIDHintComesForAClashAndNotForRestarts) {
  {
    SCOPED_TRACE("restarts");
    LoopbackLease console;
    Mosquitto broker;
    Service service(console.address(), freeUdpPort(), broker.port());
    ASSERT_TRUE(service.process.waitForOutText("Not alerting", 20s));
    for (int n = 0; n < 3; ++n) {
      broker.stop();
      broker.start();
      std::this_thread::sleep_for(2300ms);
    }
    std::this_thread::sleep_for(8s);
    const auto out = lines(service.process.out());
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& line) {
                              return line.starts_with("Lost the connection to the MQTT broker");
                            }),
              3)
        << service.process.out();
    for (const auto& line : out) EXPECT_FALSE(line.ends_with(kHint)) << line;
  }
  {
    SCOPED_TRACE("a clash");
    LoopbackLease console1, console2;
    Mosquitto broker;
    Service first(console1.address(), freeUdpPort(), broker.port());
    ASSERT_TRUE(first.process.waitForOutText("Not alerting", 20s));
    Service second(console2.address(), freeUdpPort(), broker.port());
    const auto start = SteadyClock::now();
    std::vector<std::vector<double>> times;
    watchHints({&first.process, &second.process}, times, start, 121);
    for (std::size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the first instance" : "the second instance");
      for (const double minute : {0.0, 60.0}) {
        EXPECT_TRUE(std::any_of(times[i].begin(), times[i].end(),
                                [&](double t) { return t >= minute && t < minute + 61; }))
            << "no hint in the minute from " << minute
            << " s: " << testing::PrintToString(times[i]);
      }
    }
  }
}

// The broker is down for 100 s, long enough for the pauses between attempts to reach 64 s.
// The alert due while the client still sleeps after the broker's return makes an attempt at
// once and arrives.
TEST(BrokerSide, AnAlertDueInALongReconnectionPauseArrives) {
  LoopbackLease console;
  Mosquitto broker;
  Service service(console.address(), freeUdpPort(), broker.port());
  ASSERT_TRUE(service.process.waitForOutText("Sending alert: ", 30s)) << service.process.out();
  broker.stop();
  const auto down = SteadyClock::now();
  std::this_thread::sleep_for(100s);
  broker.start();
  const auto back = SteadyClock::now();
  Subscriber alerts(broker.port(), "/kel/alert");
  // Silent from the start, the console is alerted about every 15 s to 60 s; the attempt after
  // 64 s would come only some 45 s after the broker's return.
  ASSERT_TRUE(alerts.waitForMessages(1, 70s)) << service.process.out();
  const double after = secondsSince(back);
  std::cout << "[long outage] down " << std::chrono::duration<double>(back - down).count()
            << " s; alert arrived " << after << " s after the broker's return\n";
  const auto out = lines(service.process.out());
  const auto connected = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.starts_with("Connected to the MQTT broker");
  });
  EXPECT_NE(connected, out.end());
  EXPECT_LT(after, 30.0);
}

}  // namespace
