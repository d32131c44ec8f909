// The service over a long, rough run: a real broker that restarts ten times, the simulated
// console, and a burst of a million datagrams on the receive port (the console's answers,
// damaged packets, and strangers pretending to be the console). Afterwards the service must
// be whole: alive, connected, alerting on schedule, and back near its steady memory.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/text.h"
#include "support/udp_sender.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using Clock = std::chrono::steady_clock;

constexpr int kRestarts = 10;
constexpr int kDatagrams = 1'000'000;
// Room for what the allocator may keep after a burst; the steady process is a few MiB.
constexpr long kRssMarginKiB = 8 * 1024;

const std::string kNotRecording = "{true NOT_RECORDING -1 15s 1m0s}";
const std::string kNotRecordingText =
    "No backup recording is running. Please check the WING immediately!";
const std::string kAlertPayload = "/kel/alert {\"level\":\"error\",\"msg\":\"" + kNotRecordingText +
                                  "\",\"component\":\"audio/backuprecorder\"}";

bool waitForCount(const Process& p, const std::string& text, std::size_t n) {
  return p.waitForOut([&](const std::string& o) { return countOf(o, text) >= n; }, 5s);
}

// ---- OSC datagrams in wire form ----

std::string float32(float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  return int32(v);
}

std::string answerAddress(int slot, const std::string& value) {
  return "/cards/wlive/" + std::to_string(slot) + "/$stat/" + value;
}

std::string stateAnswer(int slot, const std::string& state) {
  return padded(answerAddress(slot, "state")) + padded(",s") + padded(state);
}

std::string sdfreeAnswer(int slot, float milliseconds) {
  return padded(answerAddress(slot, "sdfree")) + padded(",sif") + padded("2:00:00") +
         int32(static_cast<std::uint32_t>(milliseconds / 1000)) + float32(milliseconds);
}

std::string etimeAnswer(int slot) {
  return padded(answerAddress(slot, "etime")) + padded(",si") + padded("0:00:00") + int32(0);
}

std::string tracksAnswer(int slot) {
  return padded(answerAddress(slot, "tracks")) + padded(",i") + int32(32);
}

// A bundle due at once ("immediately" time tag) carrying the given messages.
std::string bundle(const std::vector<std::string>& messages) {
  std::string b = padded("#bundle") + int32(0) + int32(1);
  for (const auto& m : messages) b += int32(static_cast<std::uint32_t>(m.size())) + m;
  return b;
}

// Damaged packets of the kinds a bad link or a broken peer produces.
std::vector<std::string> malformedPackets() {
  const std::string state = padded(answerAddress(1, "state"));
  return {
      "",                                             // empty datagram
      answerAddress(1, "state"),                      // address without its zero
      state + padded(",x"),                           // unknown type tag
      state + padded(",s") + "REC",                   // string argument cut short
      state + padded(",i") + std::string(2, '\0'),    // integer cut short
      state,                                          // no type-tag string
      padded("#bundle") + int32(0),                   // time tag cut short
      bundle({stateAnswer(1, "STOP")}) + int32(400),  // element larger than the data
  };
}

struct Datagram {
  const UdpSender* from;
  std::string bytes;
  bool malformed = false;
};

struct FloodResult {
  long sent = 0;
  long failed = 0;  // refused by the local stack (ENOBUFS and the like)
  long malformedSent = 0;
  std::chrono::milliseconds duration{0};
};

// Sends `count` datagrams cycling through `mix`, as fast as one thread can, stopping early
// only at `limit`.
FloodResult flood(const std::vector<Datagram>& mix, int count, std::chrono::seconds limit) {
  FloodResult result;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (i % 4096 == 0 && Clock::now() - start > limit) break;
    const Datagram& d = mix[static_cast<std::size_t>(i) % mix.size()];
    if (d.from->send(d.bytes)) {
      ++result.sent;
      if (d.malformed) ++result.malformedSent;
    } else {
      ++result.failed;
    }
  }
  result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

// The counts N of the monitor's lines for the stopped recording, in order: "only N iterations
// passed", "N iterations passed" (not yet repeating), and 0 for each "Sending alert" line.
std::vector<int> recordingCounts(const std::string& out) {
  std::vector<int> counts;
  for (const auto& line : lines(out)) {
    if (line == "Sending alert: " + kNotRecordingText) {
      counts.push_back(0);
      continue;
    }
    if (line.find(kNotRecording) == std::string::npos) continue;
    const auto only = line.find(", only ");
    const auto at = only != std::string::npos ? only + 7 : line.find("}, ") + 3;
    counts.push_back(std::stoi(line.substr(at)));
  }
  return counts;
}

// 1, 2, ..., 14, alert, 16, ...: one failing run, never reset, alerting on its fifteenth count.
void expectOneRunAlertingAtFifteen(const std::vector<int>& counts, const std::string& out) {
  ASSERT_GE(counts.size(), 16u) << out.substr(0, 4000);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const int expected = i == 14 ? 0 : static_cast<int>(i) + 1;
    ASSERT_EQ(counts[i], expected) << "line " << i << " of the stopped recording's lines";
  }
}

struct Rss {
  long steady = 0, peak = 0, after = 0;
};

TEST(Soak, BrokerRestartsAndADatagramBurstLeaveTheServiceWhole) {
  LoopbackLease console;
  Mosquitto broker;
  Process wingsim({WINGSIM_BIN, "-listen", console.address(), "-slot1", "REC", "-slot2", "REC"},
                  {.pipeStdin = true});
  ASSERT_TRUE(wingsim.waitForOutText("wingsim listening on", 10s)) << wingsim.err();
  const int recvPort = freeUdpPort();
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(recvPort), "-mqttbroker",
                   "127.0.0.1:" + std::to_string(broker.port())});
  const std::string connected = "as deckwarden (";
  ASSERT_TRUE(eventually([&] { return countOf(broker.log(), connected) == 1; }, 10s))
      << broker.log();

  // ---- ten broker restarts ----
  // The client reconnects at once after an isolated loss and a second after a refused attempt,
  // and doubles those pauses for losses and failures that follow closely. Restarts alternate
  // a close one (the loss pause of 1 s outlasts the outage) and one after a quiet spell (both
  // schedules start over), so no reconnection should take much more than a second.
  const std::chrono::milliseconds gaps[] = {3000ms, 9000ms};
  std::vector<long> reconnectMs;
  std::size_t logSinceLastStart = 0;
  auto nextStop = Clock::now() + 2s;
  for (int r = 0; r < kRestarts; ++r) {
    std::this_thread::sleep_until(nextStop);
    const auto stoppedAt = Clock::now();
    nextStop = stoppedAt + gaps[r % 2];
    broker.stop();
    std::this_thread::sleep_for(500ms);
    logSinceLastStart = broker.log().size();
    broker.start();
    ASSERT_TRUE(eventually(
        [&] { return countOf(broker.log().substr(logSinceLastStart), connected) == 1; }, 20s))
        << "restart " << r + 1 << ": no reconnection\n"
        << broker.log().substr(logSinceLastStart) << service.out();
    reconnectMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt).count());
    ASSERT_TRUE(service.running()) << service.err();
  }
  {
    std::ostringstream text;
    for (long ms : reconnectMs) text << ms << " ";
    std::cout << "[soak] reconnected after stop (ms, outage 500 ms): " << text.str() << "\n";
    RecordProperty("reconnect_ms", text.str());
  }
  // Recording all along: nothing to say about it, and nothing sent.
  EXPECT_EQ(service.out().find("Sending alert"), std::string::npos) << service.out();
  EXPECT_EQ(service.out().find("only 2 iterations"), std::string::npos) << service.out();

  Subscriber subscriber(broker.port(), "/kel/alert");

  // ---- the burst ----
  Rss rss;
  for (int i = 0; i < 5; ++i) {
    rss.steady = std::max(rss.steady, procStatus(service.pid(), "VmRSS").value_or(0));
    std::this_thread::sleep_for(200ms);
  }
  const long hwmBefore = procStatus(service.pid(), "VmHWM").value_or(0);

  // The recording stops as the burst begins: the console's own answers in the burst agree, and
  // the strangers' "REC" answers and short card times must not count, or a passing evaluation
  // would restart the count and delay the alert.
  const std::size_t stopMark = service.out().size();
  wingsim.writeStdin("slot1 STOP\nslot2 STOP\n");
  ASSERT_TRUE(wingsim.waitForOutText("slot2 state STOP", 5s)) << wingsim.err();

  UdpSender fromConsole(console.address(), recvPort);
  UdpSender stranger("127.0.0.1", recvPort);
  const auto damaged = malformedPackets();
  std::vector<Datagram> mix;
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    // Of every eighteen: ten from the console, two of them damaged; eight from a stranger.
    mix.push_back({&fromConsole, stateAnswer(1, "STOP")});
    mix.push_back({&fromConsole, stateAnswer(2, "STOP")});
    mix.push_back({&fromConsole, sdfreeAnswer(1, 7200000.0f)});
    mix.push_back({&fromConsole, sdfreeAnswer(2, 7200000.0f)});
    mix.push_back({&fromConsole, etimeAnswer(1)});
    mix.push_back({&fromConsole, tracksAnswer(2)});
    mix.push_back({&fromConsole, bundle({stateAnswer(1, "STOP"), sdfreeAnswer(1, 7200000.0f)})});
    mix.push_back({&fromConsole, stateAnswer(2, "STOP")});
    mix.push_back({&fromConsole, damaged[k], true});
    mix.push_back({&fromConsole, damaged[(k + 3) % damaged.size()], true});
    mix.push_back({&stranger, stateAnswer(1, "REC")});
    mix.push_back({&stranger, stateAnswer(2, "REC")});
    mix.push_back({&stranger, sdfreeAnswer(1, 60000.0f)});
    mix.push_back({&stranger, stateAnswer(1, "REC")});
    mix.push_back({&stranger, damaged[k]});
    mix.push_back({&stranger, padded("/stranger/hello") + padded(",")});
    mix.push_back({&stranger, bundle({stateAnswer(2, "REC")})});
    mix.push_back({&stranger, stateAnswer(2, "REC")});
  }

  std::atomic<bool> flooding = true;
  FloodResult sent;
  std::thread sender([&] {
    sent = flood(mix, kDatagrams, 60s);
    flooding = false;
  });
  while (flooding) {
    rss.peak = std::max(rss.peak, procStatus(service.pid(), "VmRSS").value_or(0));
    std::this_thread::sleep_for(10ms);
  }
  sender.join();

  // The one loop takes packets in order: once a marker sent after the burst has been
  // handled, so has everything before it. It is resent in case the socket dropped it.
  const auto drainStart = Clock::now();
  const std::string marker = "/soak/drained";
  bool drained = false;
  while (!drained && Clock::now() - drainStart < 60s) {
    fromConsole.send(padded(marker) + padded(","));
    drained = service.waitForOut(
        [&](const std::string& o) {
          rss.peak = std::max(rss.peak, procStatus(service.pid(), "VmRSS").value_or(0));
          return o.find(marker, stopMark) != std::string::npos;
        },
        250ms);
  }
  const auto drainMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drainStart).count();
  ASSERT_TRUE(drained) << "the burst was not handled within a minute";
  ASSERT_TRUE(service.running()) << service.err();

  // Let the allocator give back what it will, then measure.
  std::this_thread::sleep_for(1s);
  rss.after = procStatus(service.pid(), "VmRSS").value_or(0);
  const long hwmAfter = procStatus(service.pid(), "VmHWM").value_or(0);
  rss.peak = std::max({rss.peak, hwmAfter > hwmBefore ? hwmAfter : 0L});

  std::string burstOut = service.out().substr(stopMark);
  burstOut.resize(burstOut.rfind('\n') + 1);  // whole lines only; the loop may be writing
  const std::string consoleDrop = "Dropped malformed OSC packet from " + console.address() + ":" +
                                  std::to_string(fromConsole.port()) + ": ";
  const std::size_t malformedHandled = countOf(burstOut, consoleDrop);
  std::cout << "[soak] burst: " << sent.sent << " datagrams sent (" << sent.failed
            << " refused locally) in " << sent.duration.count() << " ms; " << malformedHandled
            << " of " << sent.malformedSent
            << " damaged ones reported (the rest left out by the log's limit or dropped by the "
               "socket); queue drained "
            << drainMs << " ms after the burst\n"
            << "[soak] VmRSS KiB: steady " << rss.steady << ", peak " << rss.peak << ", after "
            << rss.after << "\n";
  RecordProperty("flood_ms", static_cast<int>(sent.duration.count()));
  RecordProperty("drain_ms", static_cast<int>(drainMs));
  RecordProperty("malformed_reported", static_cast<int>(malformedHandled));
  RecordProperty("rss_steady_kib", static_cast<int>(rss.steady));
  RecordProperty("rss_peak_kib", static_cast<int>(rss.peak));
  RecordProperty("rss_after_kib", static_cast<int>(rss.after));

  EXPECT_EQ(sent.sent + sent.failed, kDatagrams);
  EXPECT_GT(malformedHandled, 0u);
  // Every line whole and from the console; a stranger is named once a minute at most, and its
  // damage is never heard.
  const std::string strangerNamed =
      "Ignored OSC answer from 127.0.0.1:" + std::to_string(stranger.port()) +
      ": not the WING at " + console.address();
  const std::size_t strangerLines = countOf(burstOut, strangerNamed + "\n");
  EXPECT_GE(strangerLines, 1u);
  EXPECT_LE(strangerLines, 1 + static_cast<std::size_t>((sent.duration.count() + drainMs) / 60000));
  for (const auto& line : lines(burstOut)) {
    const bool known =
        line.rfind(consoleDrop, 0) == 0 || line == strangerNamed ||
        line.rfind("Not alerting for reason " + kNotRecording, 0) == 0 ||
        line.rfind("Not yet repeating alert for reason " + kNotRecording, 0) == 0 ||
        line == "Sending alert: " + kNotRecordingText ||
        line == "Received unimplemented OSC Message." || line.rfind(marker, 0) == 0 ||
        line.rfind("Dropped OSC packet from " + console.address() + ":", 0) == 0 ||
        (line.rfind("... ", 0) == 0 && line.find(" similar lines left out (") != std::string::npos);
    ASSERT_TRUE(known) << "unexpected line: " << line;
  }
  if (!kSanitized) {
    EXPECT_LE(rss.after, rss.steady + kRssMarginKiB)
        << "resident memory did not come back after the burst (KiB)";
  } else {
    std::cout << "[soak] sanitizer build: resident memory not held to the steady level\n";
  }

  // The count ran on through the burst and alerted on the fifteenth failing evaluation.
  ASSERT_TRUE(subscriber.waitForMessages(1, 25s)) << service.out().substr(stopMark, 4000);
  ASSERT_TRUE(service.waitForOut(
      [&](const std::string& o) { return recordingCounts(o.substr(stopMark)).size() >= 16; }, 5s));
  expectOneRunAlertingAtFifteen(recordingCounts(service.out().substr(stopMark)),
                                service.out().substr(stopMark));
  EXPECT_EQ(subscriber.messages()[0], kAlertPayload);

  // ---- afterwards: recording again is quiet, stopping again alerts on schedule ----
  wingsim.writeStdin("slot1 REC\n");
  ASSERT_TRUE(waitForCount(wingsim, "slot1 state REC\n", 1));
  // Recording again once a tick passes without a word: a failing one prints every second.
  ASSERT_TRUE(waitForQuiet(service, 1500ms, 5s)) << service.out().substr(stopMark, 4000);
  const std::size_t secondMark = service.out().size();
  wingsim.writeStdin("slot1 STOP\n");
  ASSERT_TRUE(waitForCount(wingsim, "slot1 state STOP\n", 2));
  const auto secondStop = Clock::now();
  ASSERT_TRUE(subscriber.waitForMessages(2, 25s)) << service.out().substr(secondMark);
  const auto alertAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - secondStop);
  std::cout << "[soak] second alert " << alertAfter.count() << " ms after the stop\n";
  // Fifteen ticks, the first of which may still see the recording.
  EXPECT_GE(alertAfter, 13s);
  EXPECT_LE(alertAfter, 18s);
  EXPECT_EQ(subscriber.messages()[1], kAlertPayload);
  ASSERT_TRUE(service.waitForOut(
      [&](const std::string& o) { return recordingCounts(o.substr(secondMark)).size() >= 16; },
      5s));
  expectOneRunAlertingAtFifteen(recordingCounts(service.out().substr(secondMark)),
                                service.out().substr(secondMark));

  // Still the one connection made after the last restart, never dropped since.
  const std::string sinceLastStart = broker.log().substr(logSinceLastStart);
  EXPECT_EQ(countOf(sinceLastStart, connected), 1u) << sinceLastStart;
  EXPECT_EQ(sinceLastStart.find("Client deckwarden closed"), std::string::npos) << sinceLastStart;
  EXPECT_EQ(sinceLastStart.find("Client deckwarden disconnected"), std::string::npos)
      << sinceLastStart;
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.err(), "");
  EXPECT_EQ(service.out().find("Error sending MQTT alert"), std::string::npos);
}

}  // namespace
