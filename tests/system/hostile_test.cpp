// The real binary against what anyone on a venue network can send as the console: forged log
// lines and floods. Memory, log volume and the next real answer are checked afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/socket_table.h"
#include "support/text.h"
#include "support/udp_sender.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;

// Bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:port, as the
// kernel's socket table says; nothing when there is no such socket.
std::optional<unsigned long> receiveQueued(int port) {
  for (const SocketRow& row : socketTable("/proc/net/udp")) {
    if (row.local != loopbackInTable(port)) continue;
    const auto colon = row.queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoul(row.queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

// The service with its broker, listening on a port of its own, judged once a second.
struct Running {
  LoopbackLease console;
  Mosquitto broker;
  int recvPort = freeUdpPort();
  Process service{{DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(recvPort), "-mqttbroker",
                   "127.0.0.1:" + std::to_string(broker.port())}};
  bool started() { return service.waitForOutText("only 1 iterations", 10s); }
};

TEST(HostileInput, TextFromOutsideCannotForgeOrColourLogLines) {
  Running run;
  ASSERT_TRUE(run.started()) << run.service.out();
  UdpSender fromConsole(run.console.address(), run.recvPort);
  fromConsole.send(message("/x\nSending alert: forged by a stranger", ","));
  fromConsole.send(message("/cards/wlive/1/$stat/state\x1b]0;owned\x07", ",i", int32(1)));
  fromConsole.send(message("/hello/there", ",s", padded("plain text, \\ and é")));
  ASSERT_TRUE(run.service.waitForOutText("/hello/there", 5s)) << run.service.out();

  const std::string out = run.service.out();
  EXPECT_NE(out.find("Received unimplemented OSC Message.\n"
                     "/x\\nSending alert: forged by a stranger ,\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Ignored OSC answer with unexpected arguments: "
                     "/cards/wlive/1/$stat/state\\x1b]0;owned\\x07 ,i 1\n"),
            std::string::npos)
      << out;
  // Printable text prints as it came, a backslash doubled.
  EXPECT_NE(
      out.find("Received unimplemented OSC Message.\n/hello/there ,s plain text, \\\\ and é\n"),
      std::string::npos)
      << out;
  for (const std::string& line : lines(out)) {
    EXPECT_NE(line.rfind("Sending alert: forged", 0), 0u) << line;
    for (char c : line) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
  }
}

// A burst beyond the limit prints the first few lines, and once it is over one line tells how
// many were left out, without waiting for the next line of its kind.
TEST(HostileInput, LinesLeftOutByTheLimitAreCountedWhenTheBurstEnds) {
  Running run;
  ASSERT_TRUE(run.started()) << run.service.out();
  const std::size_t mark = run.service.out().size();
  UdpSender fromConsole(run.console.address(), run.recvPort);
  constexpr int kSent = 12;
  const auto sentAt = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; ++i) fromConsole.send(message("/unknown/" + std::to_string(i), ","));
  const std::string report = " similar lines left out (Received unimplemented OSC Message.)";
  ASSERT_TRUE(run.service.waitForOut(
      [&](const std::string& o) { return o.find(report, mark) != std::string::npos; }, 3s))
      << run.service.out().substr(mark);
  const auto took = std::chrono::steady_clock::now() - sentAt;
  std::vector<std::string> printed;
  int leftOut = 0;
  for (const std::string& line : lines(run.service.out().substr(mark))) {
    if (line.rfind("/unknown/", 0) == 0) printed.push_back(line);
    if (line.rfind("... ", 0) == 0 && line.find(report) != std::string::npos) {
      leftOut += std::stoi(line.substr(4));
    }
  }
  // The first five at once, then one more each 200 ms that the burst and its report took
  // (the report takes one of them too).
  ASSERT_GE(printed.size(), 5u) << testing::PrintToString(printed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(printed[i], "/unknown/" + std::to_string(i) + " ,");
  EXPECT_LE(printed.size() + 1, 5u + static_cast<std::size_t>(took / 200ms))
      << testing::PrintToString(printed);
  EXPECT_EQ(static_cast<int>(printed.size()) + leftOut, kSent);
}

TEST(HostileInput, FloodsFromTheConsolesAddressLeaveMemoryLogAndAnswersIntact) {
  Running run;
  ASSERT_TRUE(run.started()) << run.service.out();
  const pid_t pid = run.service.pid();
  const long steadyKiB = procStatus(pid, "VmRSS").value_or(0);
  const std::size_t mark = run.service.out().size();

  // About 64 KB each: a bundle of 5,400 tiny messages a year ahead; one of 100 longer ones
  // within the limit, which may wait; and an unknown message.
  const std::vector<std::string> tiny(5400, message("/t", ","));
  const std::string yearAhead = bundle(timeTagIn(365.0 * 86400), tiny);
  const std::vector<std::string> longer(100, message("/s", ",s", padded(std::string(600, 's'))));
  const std::string soon = bundle(timeTagIn(50), longer);
  const std::string unknown = message("/" + std::string(60000, 'u'), ",");
  const std::string damaged = "/cards";
  struct Flood {
    const std::string* datagram;
    int count;
  };
  const Flood floods[] = {{&yearAhead, 2000}, {&soon, 300}, {&unknown, 2000}, {&damaged, 2000}};

  std::atomic<bool> flooding = true;
  long peakKiB = 0;
  std::thread sampler([&] {
    while (flooding) {
      peakKiB = std::max(peakKiB, procStatus(pid, "VmRSS").value_or(0));
      std::this_thread::sleep_for(10ms);
    }
  });
  UdpSender flooder(run.console.address(), run.recvPort);
  const auto start = std::chrono::steady_clock::now();
  for (const Flood& flood : floods) {
    for (int i = 0; i < flood.count; ++i) {
      flooder.send(*flood.datagram);
      // Paced a little, so that the receiver takes most of them rather than the kernel
      // dropping them behind a full socket buffer.
      if (flood.datagram->size() > 1000) std::this_thread::sleep_for(200us);
    }
    // The next flood begins once the receiver has read this one's tail from the socket
    // buffer: a slow receiver (a sanitizer's) would otherwise still be busy with one kind
    // while the kernel drops all of the next.
    EXPECT_TRUE(eventually([&] { return receiveQueued(run.recvPort).value_or(1) == 0; }, 10s))
        << "the receive queue never drained";
  }
  const auto floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  // The next real answers are judged on the next tick, as ever. They are sent again as the
  // console answers every poll, in case the kernel dropped them behind the flood's tail.
  const auto answered = std::chrono::steady_clock::now();
  bool judged = false;
  while (!judged && std::chrono::steady_clock::now() - answered < 2500ms) {
    flooder.send(message("/cards/wlive/1/$stat/state", ",s", padded("REC")));
    flooder.send(message("/cards/wlive/2/$stat/state", ",s", padded("STOP")));
    judged = run.service.waitForOut(
        [&](const std::string& o) {
          return o.find("{false FREE_SPACE_LOW 2 1m0s 1m0s}", mark) != std::string::npos;
        },
        250ms);
  }
  flooding = false;
  sampler.join();
  {
    const std::string o = run.service.out();
    EXPECT_TRUE(judged) << o.substr(o.size() > 3000 ? o.size() - 3000 : 0);
  }
  ASSERT_TRUE(run.service.running()) << run.service.err();
  peakKiB = std::max(peakKiB, procStatus(pid, "VmHWM").value_or(0));

  std::string out = run.service.out().substr(mark);
  std::size_t outsideBytes = 0;
  for (const std::string& line : lines(out)) {
    if (line.rfind("Not alerting", 0) != 0) outsideBytes += line.size() + 1;
  }
  std::cout << "[hostile] floods sent in " << floodMs.count() << " ms; VmRSS KiB steady "
            << steadyKiB << ", peak " << peakKiB << "; " << outsideBytes
            << " bytes of log from the floods\n";
  RecordProperty("rss_peak_kib", static_cast<int>(peakKiB));
  RecordProperty("flood_log_bytes", static_cast<int>(outsideBytes));

  // Uncapped, the unknown messages alone would have written some 120 MB.
  EXPECT_LT(outsideBytes, 64u * 1024) << out.substr(0, 4000);
  const std::string from = run.console.address() + ":" + std::to_string(flooder.port());
  EXPECT_NE(out.find("Dropped OSC bundle from " + from +
                     ": bundle time tag lies more than 1m0s "
                     "ahead\n"),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_NE(out.find("Dropped OSC bundle from " + from +
                     ": bundles waiting for their time tags would hold more than 1048576 bytes; "),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_NE(out.find("Dropped malformed OSC packet from " + from + ": "), std::string::npos);
  EXPECT_NE(out.find("Received unimplemented OSC Message.\n/uuuu"), std::string::npos);
  EXPECT_NE(out.find(" similar lines left out (Received unimplemented OSC Message.)\n"),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_NE(out.find("uuuu... (" + std::to_string(60003 - 512) + " more bytes)\n"),
            std::string::npos);
  // Under emulation the figures are the emulator's too: its translation cache and its own
  // thread count with the service's.
  if (!kSanitized && !testing_support::underEmulation()) {
    EXPECT_LT(peakKiB, 32 * 1024) << "resident memory during the floods (KiB)";
    EXPECT_EQ(procStatus(pid, "Threads"), 1);
  }
}

}  // namespace
