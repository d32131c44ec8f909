// The real binary against a broker that turns hostile once the service has settled: it
// announces a packet of 200 MiB and sends its bytes as fast as it can.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_broker.h"
#include "support/process.h"
#include "support/sanitizer.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using testing_support::FakeBroker;
using testing_support::Send;
using testing_support::SteadyClock;

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

constexpr std::size_t kAnnounced = 200u << 20;

// On the first connection, once `go` is set: a PUBLISH header announcing kAnnounced bytes,
// then those bytes in large writes until the connection is gone.
void floodWithOversizedPacket(int connection, const Send& send, const std::atomic<bool>& go) {
  if (connection > 0) return;
  while (!go && send({})) std::this_thread::sleep_for(10ms);
  const std::vector<std::uint8_t> header = {0x30, 0x80, 0x80, 0x80, 0x64};  // 200 MiB
  if (!send(header)) return;
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < kAnnounced && send(chunk);) sent += chunk.size();
}

TEST(HostileBroker, AnOversizedPacketIsALossTheServiceReconnectsAndStaysSmall) {
  LoopbackLease console;
  std::atomic<bool> go = false;
  FakeBroker broker({.unasked = [&](int connection, const Send& send) {
    floodWithOversizedPacket(connection, send, go);
  }});
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(freeUdpPort()), "-mqttbroker",
                   "127.0.0.1:" + std::to_string(broker.port())});
  // Connected and ticking: the monitor loop starts only after the broker has accepted.
  ASSERT_TRUE(service.waitForOutText("only 1 iterations", 10s)) << service.err();
  const long before = procStatus(service.pid(), "VmRSS").value_or(0);
  const auto released = SteadyClock::now();
  go = true;

  ASSERT_TRUE(broker.waitFor(
      [](const auto& seen) { return seen.size() >= 2 && seen[0].closed && seen[1].level != 0; },
      10s));
  const auto seen = broker.seen();
  EXPECT_LT(seconds(*seen[0].closed - released), 2.0);
  // An isolated loss reconnects at once; a pause of the schedule would be 1 s at the least.
  EXPECT_LT(seconds(seen[1].opened - *seen[0].closed), 1.0);
  ASSERT_TRUE(service.running());

  // The peak since start: what the announcement made the service hold, if anything.
  const long peak = procStatus(service.pid(), "VmHWM").value_or(0);
  std::cout << "[hostile broker] VmRSS before " << before << " KiB, peak since start " << peak
            << " KiB\n";
  EXPECT_LT(peak - before, 8 * 1024) << "VmRSS before " << before << " KiB, peak " << peak;
  if (!kSanitized) {
    EXPECT_LT(peak, 32 * 1024);
  }
  // The loss is told once, with its reason; besides it and the reconnection, the log holds
  // the monitor's lines alone.
  std::istringstream out(service.out());
  int losses = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("Lost the connection to the MQTT broker at ")) {
      ++losses;
      EXPECT_TRUE(line.ends_with(": packet too large")) << line;
    } else if (!line.starts_with("Connected to the MQTT broker at ")) {
      EXPECT_EQ(line.rfind("Not alerting for reason ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(losses, 1);
}

}  // namespace
