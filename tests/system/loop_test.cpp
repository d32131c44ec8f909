// The real binary's one loop against what used to hold it up: bundle floods from the
// console's address, a broker that stops reading, a name server that never answers. The
// service manager's watchdog, fed by every tick, shows the tick's pace from outside.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_broker.h"
#include "support/manager_socket.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/system_helpers.h"
#include "support/tick_watch.h"
#include "support/udp_sender.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Resident memory is the service's own only natively: an emulator brings its own.
bool memoryMeaningful() {
  return !kSanitized && !underEmulation();
}

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// An empty bundle due at `tag`, as an element of another.
std::string emptyBundle(std::uint64_t tag) {
  return bundle(tag, {});
}

struct FloodCase {
  const char* name;
  std::function<std::string()> datagram;  // made anew for each send, so tags can move
};

void PrintTo(const FloodCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<FloodCase> floodCases() {
  return {
      // 36 bytes: an immediate bundle holding one empty immediate bundle.
      {"TinyNested", [] { return bundle(1, {emptyBundle(1)}); }},
      // About 64 KB of empty immediate bundles in one.
      {"WideNested", [] { return bundle(1, std::vector<std::string>(3270, emptyBundle(1))); }},
      // Inner bundles that wait 40 to 50 s, so the waiting bounds are what holds.
      {"Waiting",
       [] {
         static int n = 0;
         return bundle(1, {emptyBundle(timeTagIn(40.0 + (n++ % 100) / 10.0))});
       }},
  };
}

class BundleFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(BundleFlood, LeavesMemorySmallAndTicksOnTheGrid) {
  LoopbackLease console;
  Mosquitto broker;
  TickWatch ticks;
  const int recvPort = freeUdpPort();
  Process service(
      {DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
       std::to_string(recvPort), "-mqttbroker", "127.0.0.1:" + std::to_string(broker.port())},
      ticks.environment());
  ASSERT_TRUE(service.waitForOutText("only 1 iterations", 10s)) << service.err();

  std::atomic<bool> flooding = true;
  std::atomic<long> sent = 0;
  std::thread flooder([&] {
    UdpSender from(console.address(), recvPort);
    const FloodCase& c = GetParam();
    std::string datagram = c.datagram();
    for (long n = 0; flooding; ++n) {
      if (n % 64 == 0) datagram = c.datagram();
      if (from.send(datagram)) ++sent;
    }
  });
  ticks.watchFor(15s);
  flooding = false;
  flooder.join();
  ticks.watchFor(2s);

  ASSERT_TRUE(service.running()) << service.err();
  const long peakKiB = procStatus(service.pid(), "VmHWM").value_or(0);
  std::cout << "[bundle flood " << GetParam().name << "] " << sent << " datagrams sent, "
            << ticks.count() << " ticks, longest gap " << ticks.longestGap() << " s, VmHWM "
            << peakKiB << " KiB\n";
  RecordProperty("vmhwm_kib", static_cast<int>(peakKiB));
  EXPECT_GE(ticks.count(), 14u);
  EXPECT_LT(ticks.longestGap(), 2.5);
  if (memoryMeaningful()) {
    EXPECT_LT(peakKiB, 32 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(FromTheConsolesAddress, BundleFlood, ::testing::ValuesIn(floodCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The arrival order of one batch: a bundle's message before a plain answer that follows it.
TEST(ArrivalOrder, ABundleFollowedByAPlainAnswerIsHandledInThatOrder) {
  LoopbackLease console;
  Mosquitto broker;
  const int recvPort = freeUdpPort();
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(recvPort), "-mqttbroker",
                   "127.0.0.1:" + std::to_string(broker.port())});
  ASSERT_TRUE(service.waitForOutText("only 1 iterations", 10s)) << service.err();
  UdpSender from(console.address(), recvPort);
  // The unknown addresses print in the order the handler met them; four lines stay within
  // the limit on such lines.
  for (int i = 0; i < 2; ++i) {
    from.send(bundle(1, {message("/first/" + std::to_string(i), ",")}));
    from.send(message("/second/" + std::to_string(i), ","));
  }
  ASSERT_TRUE(service.waitForOutText("/second/1 ,", 5s)) << service.out();
  const std::string out = service.out();
  std::size_t last = 0;
  for (int i = 0; i < 2; ++i) {
    for (const char* which : {"/first/", "/second/"}) {
      const std::string text =
          "Received unimplemented OSC Message.\n" + std::string(which) + std::to_string(i) + " ,";
      const std::size_t at = out.find(text);
      ASSERT_NE(at, std::string::npos) << text << "\n" << out;
      EXPECT_GT(at, last) << text << "\n" << out;
      last = at;
    }
  }
}

// A broker that accepts, then never reads again, while it keeps sending PINGRESP: the ticks
// go on, the console's answers count, and the connection is given up and replaced. Loopback
// send buffers hold megabytes, so the test runs in a network namespace of its own whose
// buffers are small enough for the first status publish (its topic 60 KB long) to stick.
TEST(FrozenBroker, TicksStayOnTheGridAndTheConnectionIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  {
    std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    wmem << "4096 8192 8192\n";
  }
  LoopbackLease console;
  const int recvPort = freeUdpPort();
  Process wingsim({WINGSIM_BIN, "-listen", console.address(), "-slot1", "REC", "-slot2", "REC"});
  ASSERT_TRUE(wingsim.waitForOutText("wingsim listening on", 5s)) << wingsim.err();
  testing_support::FakeBroker broker({
      .unasked =
          [&](int, const testing_support::Send& send) {
            const std::uint8_t pingresp[] = {0xD0, 0x00};
            for (;;) {
              for (int i = 0; i < 30; ++i) {
                if (!send({})) return;
                std::this_thread::sleep_for(100ms);
              }
              if (!send(pingresp)) return;
            }
          },
      .readAfterConnack = false,
      .receiveBuffer = 1024,
  });
  TickWatch ticks;
  // A long status topic makes the first status publish larger than both socket buffers.
  const std::string statusTopic = "status/" + std::string(60000, 's');
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(recvPort), "-mqttbroker",
                   "127.0.0.1:" + std::to_string(broker.port()), "-mqttstatustopic", statusTopic},
                  ticks.environment());
  ticks.watchFor(100s);
  ASSERT_TRUE(service.running()) << service.err();

  const auto seen = broker.seen();
  ASSERT_GE(seen.size(), 2u) << "the frozen connection was never replaced";
  const double replacedAfter = seconds(seen[1].opened - seen[0].opened);
  std::cout << "[frozen broker] " << ticks.count() << " ticks in 100 s, longest gap "
            << ticks.longestGap() << " s; connection replaced after " << replacedAfter << " s\n";
  // Given up when the stuck write reaches its limit, and replaced at once after that
  // isolated loss: the limit, the first tick that sent the status, and 4 s for the new
  // connection on a loaded machine.
  constexpr double kWriteLimit = 30.0;
  EXPECT_GT(replacedAfter, kWriteLimit);
  EXPECT_LT(replacedAfter, kWriteLimit + 1.0 + 4.0);
  EXPECT_GE(ticks.count(), 95u);
  EXPECT_LT(ticks.longestGap(), 2.5);
  const std::string out = service.out();
  EXPECT_EQ(out.find("No answer from the WING"), std::string::npos) << out.substr(0, 4000);
  // Only the first tick, before any answer, finds anything wrong.
  EXPECT_EQ(out.find("only 2 iterations"), std::string::npos) << out.substr(0, 4000);
  // The first tick's SUBSCRIBE (its topic as long) is what sticks, the status waiting behind it.
  EXPECT_NE(out.find("Lost the connection to the MQTT broker at 127.0.0.1:" +
                     std::to_string(broker.port()) + ": publish was broken by timeout"),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_NE(out.find("Error sending MQTT status: "), std::string::npos) << out.substr(0, 4000);
}

// Standard output on a pipe that nobody reads, flooded with lines from the console's address:
// the ticks keep their pace. Once the pipe is read, every line is whole and one line says how
// many were dropped; when the reader goes away, the service goes on.
TEST(UnreadLog, TicksStayOnTheGridLinesStayWholeAndALostReaderIsSurvived) {
  LoopbackLease console;
  Mosquitto broker;
  TickWatch ticks;
  testing_support::OutputEnds log;
  const int recvPort = freeUdpPort();
  Process::Options options = ticks.environment();
  options.stdoutFd = log.writeEnd();
  Process service(
      {DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
       std::to_string(recvPort), "-mqttbroker", "127.0.0.1:" + std::to_string(broker.port())},
      options);
  log.closeWrite();
  log.readFor(10s, [](const std::string& text) {
    return text.find("only 1 iterations") != std::string::npos;
  });
  ASSERT_NE(log.text().find("only 1 iterations"), std::string::npos) << service.err();

  // Each kind of line that outside input causes, as long as the log keeps them.
  const std::vector<std::string> datagrams = datagramsThatLog();
  std::atomic<bool> flooding = true;
  std::thread flooder([&] {
    UdpSender from(console.address(), recvPort);
    while (flooding) {
      for (const std::string& datagram : datagrams) from.send(datagram);
      std::this_thread::sleep_for(2ms);
    }
  });
  ticks.watchFor(12s);
  flooding = false;
  flooder.join();
  ASSERT_TRUE(service.running()) << service.err();
  std::cout << "[unread log] " << ticks.count() << " ticks in 12 s, longest gap "
            << ticks.longestGap() << " s\n";
  EXPECT_GE(ticks.count(), 11u);
  EXPECT_LT(ticks.longestGap(), 2.5);

  const std::size_t before = log.text().size();
  log.readFor(5s, [&](const std::string& text) {
    const std::size_t drop = text.find("log lines: standard output was not being read", before);
    return drop != std::string::npos && text.find("Not alerting", drop) != std::string::npos;
  });
  const std::vector<std::string> printed = testing_support::lines(log.text());
  // Every line is one of the service's, whole: a form of a flood datagram is always cut to
  // the log's limit and says so at its end.
  const std::regex whole(
      "Received unimplemented OSC Message\\.|/unknown/x+\\.\\.\\. \\(\\d+ more bytes\\)|"
      "Ignored OSC answer with unexpected arguments: /cards/wlive/1/\\$stat/statex+\\.\\.\\. "
      "\\(\\d+ more bytes\\)|Dropped OSC bundle from .*|Dropped malformed OSC packet from .*|"
      "\\.\\.\\. \\d+ similar lines left out \\(.*\\)|Not alerting for reason .*|"
      "Dropped (\\d+) log lines: standard output was not being read");
  int droppedLines = 0;
  int dropLines = 0;
  for (const std::string& line : printed) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 200);
    if (!match.empty() && match[1].matched) {
      ++dropLines;
      droppedLines = std::stoi(match[1].str());
    }
  }
  // The ticks' routine lines are numbered, so those that are missing were among the dropped.
  const std::regex routine("Not alerting for reason \\{true UNKNOWN 1 .*, only (\\d+) .*");
  std::vector<int> numbers;
  for (const std::string& line : printed) {
    std::smatch match;
    if (std::regex_match(line, match, routine)) numbers.push_back(std::stoi(match[1].str()));
  }
  int missing = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    EXPECT_GT(numbers[i], numbers[i - 1]);
    missing += numbers[i] - numbers[i - 1] - 1;
  }
  EXPECT_EQ(dropLines, 1) << log.text().size() << " bytes read, " << before << " before";
  EXPECT_GT(missing, 0) << "the log never filled";
  EXPECT_GE(droppedLines, 2 * missing);

  // The reader goes away: the lines are lost, the watch is not.
  log.closeRead();
  ticks.watchFor(3s);
  EXPECT_TRUE(service.running()) << service.err();
  EXPECT_LT(ticks.longestGap(), 2.5);
}

// Why the test cannot have a mount namespace of its own; empty when it can.
std::string whyNoMountNamespace() {
  if (::geteuid() != 0) return "needs root, for a mount namespace of its own";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) {
    return "unshare --mount is not allowed here";
  }
  return "";
}

// The command line that starts the service with `arguments`, in a mount namespace of its own
// where `file` stands in for the system's `target`. The binary of a cross build starts
// through its emulator, here as everywhere.
std::vector<std::string> withFileMountedOver(const std::string& file, const std::string& target,
                                             const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {
      "unshare", "--mount", "sh", "-c", "mount --bind \"$0\" " + target + " && exec \"$@\"", file};
  argv.insert(argv.end(), targetEmulator().begin(), targetEmulator().end());
  argv.push_back(DECKWARDEN_BIN);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// A name server on port 53 of a loopback address of its own that takes the queries and never
// answers.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, lease_.address().c_str(), &at.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  ~SilentNameServer() { ::close(fd_); }
  // A resolv.conf that names it alone, with these options.
  void writeResolvConf(const std::string& path, const std::string& options) const {
    std::ofstream(path) << "nameserver " << lease_.address() << "\noptions " << options << "\n";
  }
  // The IDs of the queries that came since the last call.
  std::vector<std::string> queryIds() const {
    std::vector<std::string> ids;
    char query[512];
    for (ssize_t n; (n = ::recv(fd_, query, sizeof query, 0)) >= 2;) ids.emplace_back(query, 2);
    return ids;
  }

 private:
  LoopbackLease lease_;
  int fd_;
};

// A host name for the console and a name server that never answers: the lookups wait in the
// background, the ticks keep their pace, and the console counts as silent from the start.
TEST(DeadNameServer, TicksStayOnTheGridAndTheAlertGoesOutOnTime) {
  if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  SilentNameServer nameServer;
  TempDir dir;
  nameServer.writeResolvConf(dir.file("resolv.conf"), "timeout:2 attempts:2");
  Mosquitto broker;
  Subscriber alerts(broker.port(), "/kel/alert");
  TickWatch ticks;
  const std::string host = "console.deckwarden.test";
  const auto started = SteadyClock::now();
  Process service(withFileMountedOver(dir.file("resolv.conf"), "/etc/resolv.conf",
                                      {"-wing", host, "-recvIP", "127.0.0.1", "-recv",
                                       std::to_string(freeUdpPort()), "-mqttbroker",
                                       "127.0.0.1:" + std::to_string(broker.port())}),
                  ticks.environment());
  std::optional<double> alertAfter;
  std::size_t ticksAtAlert = 0;
  ticks.watchFor(25s, [&] {
    if (!alertAfter && !alerts.messages().empty()) {
      alertAfter = seconds(SteadyClock::now() - started);
      ticksAtAlert = ticks.count();
    }
  });
  const std::string out = service.out();
  std::cout << "[dead name server] " << ticks.count() << " ticks in 25 s, longest gap "
            << ticks.longestGap() << " s; alert after " << alertAfter.value_or(-1) << " s, "
            << ticksAtAlert << " ticks\n";
  // A console that never answered alerts on the fifteenth tick, one a second from the start,
  // as if it had answered: the lookups that wait hold nothing up. Seen from here a tick
  // later at most, and with 3 s for the start on a loaded machine.
  ASSERT_TRUE(alertAfter) << out.substr(0, 4000) << service.err();
  EXPECT_GE(ticksAtAlert, 15u);
  EXPECT_LE(ticksAtAlert, 16u);
  EXPECT_LT(*alertAfter, 15.0 + 1.0 + 3.0);
  EXPECT_NE(out.find("Cannot send requests to the WING at " + host + ": "), std::string::npos)
      << out.substr(0, 4000);
  EXPECT_GE(ticks.count(), 22u);
  EXPECT_LT(ticks.longestGap(), 2.5);
}

// A broker's name and a name server that never answers: the first attempt ends by its 5 s,
// not when the system's resolver gives up after 30, and the one lookup that waits there is
// the only one: no further query reaches the name server while it waits.
TEST(DeadNameServer, BrokerAttemptsEndByTheirDeadlineAndOneLookupWaits) {
  if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  SilentNameServer nameServer;
  TempDir dir;
  nameServer.writeResolvConf(dir.file("resolv.conf"), "timeout:30 attempts:1");
  const std::string broker = "broker.deckwarden.test:1883";
  const auto started = SteadyClock::now();
  Process service(withFileMountedOver(dir.file("resolv.conf"), "/etc/resolv.conf",
                                      {"-wing", "127.0.0.1", "-recvIP", "127.0.0.1", "-recv",
                                       std::to_string(freeUdpPort()), "-mqttbroker", broker}));
  const std::string timedOut = "Cannot connect to the MQTT broker at " + broker + ": timed out";
  ASSERT_TRUE(service.waitForOutText(timedOut, 9s)) << service.out() << service.err();
  const double firstEnded = seconds(SteadyClock::now() - started);
  std::vector<std::string> queries;  // their IDs, so that a retransmission counts once
  const auto end = started + 14s;
  while (SteadyClock::now() < end) {
    for (const std::string& id : nameServer.queryIds()) {
      if (std::find(queries.begin(), queries.end(), id) == queries.end()) queries.push_back(id);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(service.running()) << service.err();
  std::cout << "[dead name server, broker] the first attempt ended after " << firstEnded << " s; "
            << queries.size() << " queries in 14 s\n";
  EXPECT_GT(firstEnded, 4.0);
  // One lookup: its A and AAAA queries.
  EXPECT_GE(queries.size(), 1u);
  EXPECT_LE(queries.size(), 2u);
}

// A broker's name that the system cannot find: the line says so, in those words. Host names
// come from the hosts file alone here, so the lookup fails at once and nothing leaves the
// machine.
TEST(BrokerName, ANameNotFoundIsSaidSo) {
  if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/etc/nsswitch.conf", F_OK) != 0)
    GTEST_SKIP() << "no /etc/nsswitch.conf to mount over";
  TempDir dir;
  {
    std::ofstream nsswitch(dir.file("nsswitch.conf"));
    nsswitch << "hosts: files\n";
  }
  const std::string broker = "no-such-broker.deckwarden.test:1883";
  Process service(withFileMountedOver(dir.file("nsswitch.conf"), "/etc/nsswitch.conf",
                                      {"-wing", "127.0.0.1", "-recvIP", "127.0.0.1", "-recv",
                                       std::to_string(freeUdpPort()), "-mqttbroker", broker}));
  const std::string expected =
      "Cannot connect to the MQTT broker at " + broker + ": name not found";
  EXPECT_TRUE(service.waitForOutText(expected, 20s)) << service.out() << service.err();
}

}  // namespace
