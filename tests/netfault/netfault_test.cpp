// A bad venue network, on real packets: the real binary, mosquitto and the simulated console
// on loopback, with nftables dropping what a lossy link or a dead switch would. Each test has
// its own console address, ports and table, so they run in parallel with everything else.
//
// The broker listens twice: the service reaches it on a port of its own, which the faults may
// cut, and the test watches on the other, which no rule touches.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nft_table.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/socket_table.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using testing_support::Drop;
using testing_support::NftTable;
using Clock = std::chrono::steady_clock;

const std::string kStatusTopic = "venue/deckwarden/status";
const std::string kConnected = " as deckwarden (";  // mosquitto's line for each connection
const std::string kSendError = "Error sending MQTT alert: ";
const std::string kLoss = " numgen random mod 100 < 25";  // a quarter of the packets

// Skips, saying why, where the faults would measure nothing or cannot be made.
#define NETFAULT_PRECONDITIONS()                                                               \
  do {                                                                                         \
    if (kSanitized)                                                                            \
      GTEST_SKIP() << "minutes of real time whose figures mean nothing under a sanitizer; "    \
                      "the session tests run the same loss and reconnection paths there";      \
    if (const std::string why = NftTable::unusableReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The whole lines of `text` from `from` on; the service may be writing the last one.
std::vector<std::string> linesFrom(const std::string& text, std::size_t from) {
  const std::size_t end = text.rfind('\n');
  if (end == std::string::npos || end < from) return {};
  return lines(text.substr(from, end + 1 - from));
}

bool isFailingTickLine(const std::string& line) {
  return line.starts_with("Not alerting for reason ") ||
         line.starts_with("Not yet repeating alert for reason ") ||
         line.starts_with("Sending alert: ");
}

std::string alertPayload(const std::string& message) {
  return "/kel/alert {\"level\":\"error\",\"msg\":\"" + message +
         "\",\"component\":\"audio/backuprecorder\"}";
}

std::string statusPayload(const std::string& console, const std::string& slot1,
                          const std::string& slot2, const std::string& problems,
                          bool alerting = false) {
  auto slot = [](int n, const std::string& s) {
    const auto space = s.find(' ');
    return "{\"slot\":" + std::to_string(n) + ",\"state\":\"" + s.substr(0, space) +
           "\",\"remaining_minutes\":" + s.substr(space + 1) + "}";
  };
  return kStatusTopic + " {\"online\":true,\"console\":\"" + console + "\",\"slots\":[" +
         slot(1, slot1) + "," + slot(2, slot2) + "],\"problems\":[" + problems +
         "],\"alerting\":" + (alerting ? "true" : "false") + ",\"acknowledged\":false}";
}
const std::string kRecording = statusPayload("answering", "REC 120", "REC 120", "");

// Whether a connection to 127.0.0.1:port still waits for the answer to its SYN, as the
// kernel's socket table says: an attempt that has not given up yet.
bool connecting(int port) {
  for (const SocketRow& row : socketTable("/proc/net/tcp")) {
    if (row.remote == loopbackInTable(port) && row.state == "02") return true;  // SYN_SENT
  }
  return false;
}

// Waits until `message` is among the subscriber's messages from index `from` on; its index.
std::optional<std::size_t> waitForMessage(const Subscriber& subscriber, const std::string& message,
                                          std::chrono::milliseconds timeout, std::size_t from = 0) {
  std::optional<std::size_t> at;
  eventually(
      [&] {
        const auto all = subscriber.messages();
        for (std::size_t i = from; i < all.size(); ++i)
          if (all[i] == message) return (at = i).has_value();
        return false;
      },
      timeout);
  return at;
}

// Checks that the alert of the stopped recording came on the fifteenth failing tick of one
// unbroken run: the NOT_RECORDING lines just before it count 1 to 14.
void expectAlertOnTheFifteenthTick(const std::vector<std::string>& out) {
  std::vector<int> counts;
  for (const auto& line : out) {
    if (line.starts_with("Sending alert: ") && line.find(kNotRecordingText) != std::string::npos) {
      counts.push_back(0);
      break;
    }
    if (!line.starts_with("Not alerting for reason " + kNotRecording)) continue;
    counts.push_back(std::stoi(line.substr(line.find(", only ") + 7)));
  }
  ASSERT_FALSE(counts.empty());
  ASSERT_EQ(counts.back(), 0) << "no alert line:\n" << testing::PrintToString(out);
  ASSERT_GE(counts.size(), 15u) << testing::PrintToString(out);
  std::vector<int> run(counts.end() - 15, counts.end() - 1);
  std::vector<int> expected(14);
  for (int i = 0; i < 14; ++i) expected[i] = i + 1;
  EXPECT_EQ(run, expected) << testing::PrintToString(out);
}

// The service's connection attempts to the broker while its path is cut, told apart by their
// source ports, sampled in the background: when each was first seen.
class AttemptWatch {
 public:
  explicit AttemptWatch(const NftTable& faults)
      : faults_(faults), thread_([this] {
          std::size_t seen = 0;
          while (!stop_) {
            const std::size_t now = faults_.remembered("attempts");
            for (; seen < now; ++seen) {
              std::lock_guard guard(mutex_);
              starts_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~AttemptWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Clock::time_point> starts() const {
    std::lock_guard guard(mutex_);
    return starts_;
  }

 private:
  const NftTable& faults_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

void report(const std::string& test, const std::string& name, double value,
            const std::string& unit) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(unit == "s" ? 2 : 0) << value;
  std::cout << "[netfault] " << test << ": " << name << " " << text.str() << " " << unit
            << std::endl;
  testing::Test::RecordProperty(name, text.str());
}

struct Wingsim {
  Wingsim(const std::string& address, const std::string& slot1, const std::string& slot2)
      : process({WINGSIM_BIN, "-listen", address, "-slot1", slot1, "-slot2", slot2},
                {.pipeStdin = true}) {
    EXPECT_TRUE(process.waitForOutText("wingsim listening on", 5s)) << process.err();
  }
  // Writes one command and waits for its confirmation line.
  void command(const std::string& line, const std::string& confirmation) {
    const std::size_t before = countOf(process.out(), confirmation + "\n");
    process.writeStdin(line + "\n");
    EXPECT_TRUE(process.waitForOut(
        [&](const std::string& o) { return countOf(o, confirmation + "\n") > before; }, 5s))
        << process.err();
  }
  void slots(const std::string& state) {
    command("slot1 " + state, "slot1 state " + state);
    command("slot2 " + state, "slot2 state " + state);
  }
  Process process;
};

MosquittoOptions withServiceListener(int port) {
  return {.extraConfig = "listener " + std::to_string(port) + " 127.0.0.1\n"};
}

// A console, a broker and the service as at a venue, and a table for the faults between them.
struct Venue {
  struct Options {
    std::string slot1 = "REC", slot2 = "REC";
    bool statusTopic = true;
  };
  explicit Venue(Options options)
      : servicePort(freeTcpPort()),
        broker(withServiceListener(servicePort)),
        recvPort(freeUdpPort()),
        wingsim(console.address(), options.slot1, options.slot2),
        alerts(broker.port(), "/kel/alert"),
        status(options.statusTopic ? std::make_unique<Subscriber>(broker.port(), kStatusTopic)
                                   : nullptr),
        service(console.address(), recvPort, servicePort,
                options.statusTopic ? std::vector<std::string>{"-mqttstatustopic", kStatusTopic}
                                    : std::vector<std::string>{}) {}

  // The status says both slots record, as they do at the start.
  testing::AssertionResult recordingReported() const {
    if (waitForMessage(*status, kRecording, 15s)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << testing::PrintToString(status->messages()) << service.process.out();
  }

  // The service's connections that the broker has accepted so far, across restarts.
  std::size_t connections() const { return countOf(broker.log(), kConnected); }

  // What the faults select.
  std::string requests() const { return "ip daddr " + console.address() + " udp dport 2223"; }
  std::string answers() const {
    return "ip saddr " + console.address() + " udp dport " + std::to_string(recvPort);
  }
  // Every packet of the service's broker connection, both ways; a connection attempt's SYN
  // first, counted apart, which tells when the service has noticed the loss.
  std::vector<Drop> brokerCut() const {
    const std::string port = std::to_string(servicePort);
    return {{"broker_syn", "tcp dport " + port + " tcp flags & (syn | ack) == syn", "attempts"},
            {"to_broker", "tcp dport " + port},
            {"from_broker", "tcp sport " + port}};
  }

  NftTable faults;
  LoopbackLease console;
  int servicePort;
  Mosquitto broker;
  int recvPort;
  Wingsim wingsim;
  Subscriber alerts;
  std::unique_ptr<Subscriber> status;
  Service service;
};

// 1. A quarter of the requests and a quarter of the answers lost: about every second answer
// fails to come, and a value that no answer refreshes for ten polls expires. Over a minute of
// a healthy console, that must never add up to an alert; a stop must still be alerted.
TEST(NetFault, LossEachWayRaisesNoFalseAlertAndAStopIsStillAlerted) {
  NETFAULT_PRECONDITIONS();
  Venue venue({});
  ASSERT_TRUE(venue.recordingReported());
  venue.faults.drop({{"requests", venue.requests() + kLoss}, {"answers", venue.answers() + kLoss}});
  const std::size_t mark = venue.service.process.out().size();

  std::this_thread::sleep_for(60s);  // a healthy minute under loss: watching for what comes
  const auto healthy = linesFrom(venue.service.process.out(), mark);
  const long staleLines = std::count_if(healthy.begin(), healthy.end(), isFailingTickLine);
  const long falseAlerts =
      std::count_if(healthy.begin(), healthy.end(),
                    [](const auto& l) { return l.starts_with("Sending alert: "); }) +
      static_cast<long>(venue.alerts.messages().size());
  const long requestsLost = venue.faults.dropped("requests");
  const long answersLost = venue.faults.dropped("answers");
  report("loss", "false_alerts", falseAlerts, "in 60 s");
  report("loss", "stale_answer_lines", staleLines, "in 60 s");
  report("loss", "requests_dropped", requestsLost, "of about 480");
  report("loss", "answers_dropped", answersLost, "");
  EXPECT_EQ(falseAlerts, 0) << testing::PrintToString(healthy);
  EXPECT_EQ(venue.alerts.messages(), std::vector<std::string>{});
  for (const auto& line : healthy)
    EXPECT_FALSE(line.starts_with("No answer from the WING")) << line;
  // The loss really bit: 8 requests a tick for 60 ticks, a quarter of them dropped.
  EXPECT_GT(requestsLost, 60);
  EXPECT_GT(answersLost, 30);

  // The recording stops, under the same loss. Both slots' STOP must come through before the
  // count can start (each answer does with odds of 9 in 16 a poll); from there it is the
  // fifteenth tick.
  const std::size_t stopMark = venue.service.process.out().size();
  venue.wingsim.slots("STOP");
  const auto stoppedAt = Clock::now();
  ASSERT_TRUE(venue.alerts.waitForMessages(1, 30s)) << venue.service.process.out().substr(stopMark);
  const double detection = secondsSince(stoppedAt);
  report("loss", "stop_alerted_after_s", detection, "s");
  const std::string alert = venue.alerts.messages()[0];
  EXPECT_TRUE(alert.starts_with("/kel/alert {\"level\":\"error\",\"msg\":\"")) << alert;
  EXPECT_NE(alert.find(kNotRecordingText), std::string::npos) << alert;
  // Fifteen ticks and the time the two STOP answers took to come through: up to seven polls
  // is 22 s, which all but one run in a hundred and fifty meet; 30 s allows fifteen.
  EXPECT_LE(detection, 30.0);
  EXPECT_GE(detection, 13.0);
  ASSERT_TRUE(venue.service.process.waitForOutText("Sending alert: ", 1s));
  expectAlertOnTheFifteenthTick(linesFrom(venue.service.process.out(), stopMark));
  EXPECT_TRUE(venue.service.process.running()) << venue.service.process.err();
}

// 2. The console cut off, then back: every answer lost on the way. The silence is named once
// its answers have expired, the silent console is alerted on schedule, and the way back ends
// the failure.
TEST(NetFault, ConsoleCutOffIsNamedAndAlertedOnScheduleAndWelcomedBack) {
  NETFAULT_PRECONDITIONS();
  Venue venue({});
  Process& service = venue.service.process;
  ASSERT_TRUE(venue.recordingReported());
  const std::size_t mark = service.out().size();
  venue.faults.drop({{"answers", venue.answers()}});
  const auto cutAt = Clock::now();

  const std::string silentLine = "No answer from the WING at " + venue.console.address() +
                                 " for 10s: its card slots count as unknown";
  ASSERT_TRUE(service.waitForOutText(silentLine + "\n", 15s)) << service.out().substr(mark);
  const double silenceAfter = secondsSince(cutAt);
  report("console_cut", "silence_line_after_s", silenceAfter, "s");
  // Ten polls after the last answer, which came at most a poll before the cut.
  EXPECT_GE(silenceAfter, 8.5);

  const std::string message = kUnknownText1 + " | " + kUnknownText2 + " | " + kNotRecordingText;
  ASSERT_TRUE(venue.alerts.waitForMessages(1, until(cutAt + 32s))) << service.out().substr(mark);
  const double alertAfter = secondsSince(cutAt);
  report("console_cut", "alert_after_s", alertAfter, "s");
  EXPECT_EQ(venue.alerts.messages(), std::vector<std::string>{alertPayload(message)});
  // The expiry, then fifteen failing ticks that begin with it.
  EXPECT_GE(alertAfter, 22.0);
  const auto silentStatus = waitForMessage(
      *venue.status,
      statusPayload("silent", "UNKNOWN null", "UNKNOWN null", "\"UNKNOWN\",\"NOT_RECORDING\""), 5s);
  ASSERT_TRUE(silentStatus) << testing::PrintToString(venue.status->messages());
  {
    const auto after = linesFrom(service.out(), mark);
    const auto silentAt = std::find(after.begin(), after.end(), silentLine);
    ASSERT_NE(silentAt, after.end());
    // Each value expires on its own: a late tick may find one stale a tick before the rest.
    EXPECT_LE(std::count_if(after.begin(), silentAt, isFailingTickLine), 3)
        << testing::PrintToString(after);
    expectAlertOnTheFifteenthTick(after);
  }
  // The console went on answering all along: eight answers a poll, every one dropped.
  EXPECT_GT(venue.faults.dropped("answers"), 8 * 20);

  venue.faults.heal();
  const auto healedAt = Clock::now();
  ASSERT_TRUE(
      service.waitForOutText("The WING at " + venue.console.address() + " answers again\n", 5s))
      << service.out().substr(mark);
  report("console_cut", "answers_again_after_heal_s", secondsSince(healedAt), "s");
  ASSERT_TRUE(waitForMessage(*venue.status, kRecording, 5s, *silentStatus + 1))
      << testing::PrintToString(venue.status->messages());
  // The failure has ended: the ticks pass, and passing ticks print nothing.
  EXPECT_TRUE(waitForQuiet(service, 3s, 6s)) << service.out().substr(mark);
  EXPECT_EQ(countOf(service.out(), silentLine), 1u) << "said more than once";
  EXPECT_EQ(venue.alerts.messages().size(), 1u);
  EXPECT_TRUE(service.running()) << service.err();
}

// 3. The broker's path dies without a reset: nothing but the keep-alive can tell. Alerts due
// once the loss is known fail with a line, the service lives on, and once the path is back it
// reconnects on its retry schedule and the next due alert reaches the broker.
TEST(NetFault, BrokerCutOffSilentlyIsNoticedByTheKeepAliveAndReconnectedWhenHealed) {
  NETFAULT_PRECONDITIONS();
  Venue venue({.slot1 = "STOP", .slot2 = "STOP", .statusTopic = false});
  Process& service = venue.service.process;
  // The path works: the stopped recording's first alert reaches the watcher.
  ASSERT_TRUE(venue.alerts.waitForMessages(1, 25s)) << service.out() << venue.broker.log();
  ASSERT_EQ(venue.connections(), 1u);

  // Recording, so that no alert falls due while the loss is not yet known.
  venue.wingsim.slots("REC");
  venue.faults.drop(venue.brokerCut());
  const auto cutAt = Clock::now();
  const std::size_t cutMark = service.out().size();
  AttemptWatch attempts(venue.faults);

  // A ping unanswered for 10 s, checked every 5 s, once 30 s passed since the last packet
  // read: at most 50 s after the cut. The first attempt to reconnect shows it.
  ASSERT_TRUE(eventually([&] { return !attempts.starts().empty(); }, 55s))
      << service.out().substr(cutMark);
  const auto detectedAt = attempts.starts().front();
  const double detection = std::chrono::duration<double>(detectedAt - cutAt).count();
  report("broker_cut", "loss_noticed_after_s", detection, "s");
  EXPECT_GE(detection, 9.0);
  EXPECT_GT(venue.faults.dropped("to_broker"), 0);

  // An alert falls due while the broker cannot be reached.
  const std::size_t lostMark = service.out().size();
  venue.wingsim.slots("STOP");
  ASSERT_TRUE(service.waitForOutText(kSendError, 25s)) << service.out().substr(lostMark);
  const auto lost = linesFrom(service.out(), lostMark);
  ASSERT_TRUE(service.running()) << service.err();

  venue.wingsim.slots("REC");
  // Healed in a pause of the schedule, not just as an attempt's SYN is sent again: once the
  // third attempt has given up, and its socket is gone from the kernel's table.
  ASSERT_TRUE(eventually(
      [&] { return attempts.starts().size() >= 3 && !connecting(venue.servicePort); }, 40s));
  venue.faults.heal();
  const auto healedAt = Clock::now();
  const double lossKnownFor = std::chrono::duration<double>(healedAt - detectedAt).count();
  // The retry schedule: each failed attempt (5 s without an answer to its SYN) is followed
  // by a pause twice the one before, so the gaps between attempts grow.
  {
    const auto starts = attempts.starts();
    std::ostringstream text;
    for (const auto& t : starts)
      text << std::chrono::duration<double>(t - detectedAt).count() << " ";
    std::cout << "[netfault] broker_cut: attempts while cut off, s after the first: " << text.str()
              << std::endl;
    testing::Test::RecordProperty("attempts_s", text.str());
    ASSERT_GE(starts.size(), 2u) << text.str();
    for (std::size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], 4500ms) << text.str();
      if (i >= 2) {
        EXPECT_GT(starts[i] - starts[i - 1], starts[i - 1] - starts[i - 2] + 500ms) << text.str();
      }
    }
  }
  // An attempt starts at most a pause plus one 5 s attempt after the one before, and the
  // pauses (1, 2, 4 ... s) never exceed the time since the loss was noticed.
  const auto bound = std::chrono::milliseconds(static_cast<long>((lossKnownFor + 5 + 3) * 1000));
  ASSERT_TRUE(eventually([&] { return venue.connections() == 2; }, bound))
      << venue.broker.log() << service.out().substr(cutMark);
  const double reconnection = secondsSince(healedAt);
  report("broker_cut", "reconnected_after_heal_s", reconnection, "s");
  report("broker_cut", "loss_known_before_heal_s", lossKnownFor, "s");

  // The next due alert is delivered: a fresh stop, fifteen ticks later.
  ASSERT_TRUE(waitForQuiet(service, 1500ms, 5s)) << service.out().substr(lostMark);
  const std::size_t againMark = service.out().size();
  venue.wingsim.slots("STOP");
  ASSERT_TRUE(venue.alerts.waitForMessages(2, 25s)) << service.out().substr(againMark);
  EXPECT_EQ(venue.alerts.messages(), std::vector<std::string>(2, alertPayload(kNotRecordingText)));

  // One failure line for each alert due while the loss was known; none before or after.
  const auto sent = std::count_if(lost.begin(), lost.end(),
                                  [](const auto& l) { return l.starts_with("Sending alert: "); });
  const auto failed = std::count_if(lost.begin(), lost.end(),
                                    [](const auto& l) { return l.starts_with(kSendError); });
  report("broker_cut", "unsent_alert_lines", static_cast<double>(failed), "");
  EXPECT_GE(sent, 1);
  EXPECT_EQ(failed, sent) << testing::PrintToString(lost);
  const std::string out = service.out();
  EXPECT_EQ(countOf(out, kSendError), static_cast<std::size_t>(failed)) << out.substr(cutMark);
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.err(), "");
}

// 4. Everything at once: a lossy console path, the broker's path cut silently, and the broker
// restarted while cut off, with the console changing meanwhile. Healed, the service must end
// where a fresh one would be: connected to the new broker, its retained status telling the
// console's present state, alerting on schedule, and back near its steady memory.
TEST(NetFault, LossACutAndABrokerRestartTogetherEndInTheRightStateAtSteadyMemory) {
  NETFAULT_PRECONDITIONS();
  Venue venue({});
  Process& service = venue.service.process;
  ASSERT_TRUE(venue.recordingReported());
  long steadyKiB = 0, steadyThreads = 0;
  for (int i = 0; i < 5; ++i) {
    steadyKiB = std::max(steadyKiB, procStatus(service.pid(), "VmRSS").value_or(0));
    steadyThreads = std::max(steadyThreads, procStatus(service.pid(), "Threads").value_or(0));
    std::this_thread::sleep_for(200ms);
  }

  std::vector<Drop> all = venue.brokerCut();
  all.push_back({"requests", venue.requests() + kLoss});
  all.push_back({"answers", venue.answers() + kLoss});
  venue.faults.drop(all);
  const auto cutAt = Clock::now();
  AttemptWatch attempts(venue.faults);
  ASSERT_TRUE(eventually([&] { return !attempts.starts().empty(); }, 55s)) << service.out();
  report("together", "loss_noticed_after_s",
         std::chrono::duration<double>(attempts.starts().front() - cutAt).count(), "s");

  // The broker restarts while the service cannot reach it, and keeps nothing; the console
  // stops recording on one slot, so the old status would now be wrong.
  venue.broker.stop();
  venue.broker.start();
  venue.wingsim.command("slot1 STOP", "slot1 state STOP");
  // An attempt against the new broker, still cut off.
  const std::size_t attemptsBefore = attempts.starts().size();
  ASSERT_TRUE(eventually([&] { return attempts.starts().size() > attemptsBefore; }, 30s));
  EXPECT_TRUE(service.running()) << service.err();

  const std::size_t connectionsBefore = venue.connections();
  Subscriber alerts(venue.broker.port(), "/kel/alert");
  venue.faults.heal();
  const auto healedAt = Clock::now();
  ASSERT_TRUE(eventually([&] { return venue.connections() > connectionsBefore; }, 25s))
      << venue.broker.log() << service.out();
  report("together", "reconnected_after_heal_s", secondsSince(healedAt), "s");

  // The right state: what a subscriber to the new broker is handed is the console's present.
  const std::string present = statusPayload("answering", "STOP 120", "REC 120", "");
  {
    Subscriber status(venue.broker.port(), kStatusTopic);
    EXPECT_TRUE(waitForMessage(status, present, 10s)) << testing::PrintToString(status.messages());
  }
  // And it alerts on schedule: the other slot stops too.
  const std::size_t stopMark = service.out().size();
  venue.wingsim.command("slot2 STOP", "slot2 state STOP");
  const auto stoppedAt = Clock::now();
  ASSERT_TRUE(alerts.waitForMessages(1, 25s)) << service.out().substr(stopMark);
  report("together", "stop_alerted_after_s", secondsSince(stoppedAt), "s");
  EXPECT_EQ(alerts.messages(), std::vector<std::string>{alertPayload(kNotRecordingText)});
  EXPECT_LE(secondsSince(stoppedAt), 20.0);
  expectAlertOnTheFifteenthTick(linesFrom(service.out(), stopMark));

  const long afterKiB = procStatus(service.pid(), "VmRSS").value_or(0);
  const long afterThreads = procStatus(service.pid(), "Threads").value_or(0);
  report("together", "rss_steady_kib", steadyKiB, "KiB");
  report("together", "rss_after_kib", afterKiB, "KiB");
  report("together", "threads_steady", steadyThreads, "");
  report("together", "threads_after", afterThreads, "");
  // Natively only: an emulator's own memory moves with the work it translates.
  if (!underEmulation()) {
    EXPECT_LE(afterKiB, steadyKiB + 2 * 1024) << "resident memory did not come back (KiB)";
  }
  EXPECT_LE(afterThreads, steadyThreads);
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.err(), "");
}

}  // namespace
