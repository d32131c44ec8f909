// The service as a whole: the real binary against a real broker, a simulated console and raw
// datagrams, in real time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace testing_support;

// The reason as the service prints it in its log. The first duration agrees with the count the
// tests expect in the log line: 1m0s goes with "need 60" and 15s with "need 15", one iteration a
// second.
const std::string kUnknown1 = "{true UNKNOWN 1 1m0s 5m0s}";
const std::string kUnknown2 = "{true UNKNOWN 2 1m0s 5m0s}";
// Here -1 stands where the other reasons carry their slot number, as this one concerns no single
// slot.
const std::string kNotRecording = "{true NOT_RECORDING -1 15s 1m0s}";
// These texts go into the alert itself, joined by " | " when several reasons hold at once; the
// reasons in braces above appear in the log.
const std::string kUnknownText1 = "WING SD slot 1 is in an unknown state. Please check the WING.";
const std::string kUnknownText2 = "WING SD slot 2 is in an unknown state. Please check the WING.";
const std::string kNotRecordingText =
    "No backup recording is running. Please check the WING immediately!";

// A final newline adds no empty last element, so back() is the last line printed; empty text gives
// an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// For example, notAlerting(kNotRecording, 3, 15) ends in "only 3 iterations passed, need 15". The
// plural stays for n = 1 too.
std::string notAlerting(const std::string& reason, int n, int need) {
  return "Not alerting for reason " + reason + ", only " + std::to_string(n) +
         " iterations passed, need " + std::to_string(need);
}

// A UDP socket bound to `address` on an ephemeral port, to send datagrams as that host.
class RawSender {
 public:
  // The port in `local` stays zero for bind, which lets the kernel choose a free one.
  explicit RawSender(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    // EXPECT rather than ASSERT: a fatal assertion returns from its function and does not compile
    // in a constructor.
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local));
    // In and out: the size of the buffer going in, the size of the address coming back.
    // getsockname overwrites `local` with the port the kernel chose.
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  // The port stays taken until here, which the Receiver test relies on while its services try to
  // bind it.
  ~RawSender() { ::close(fd_); }
  int port() const { return port_; }
  void send(int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  int port_ = 0;
};

// An OSC message with one string argument, in wire form.
std::string stateReply(int slot, const std::string& state) {
  // Ends an OSC string with at least one NUL and fills it to a multiple of four bytes: "REC" takes
  // 4, "STOP" takes 8. The whole reply for slot 1 and "REC" is 28 + 4 + 4 = 36 bytes.
  auto pad = [](std::string s) {
    s.push_back('\0');
    while (s.size() % 4) s.push_back('\0');
    return s;
  };
  return pad("/cards/wlive/" + std::to_string(slot) + "/$stat/state") + pad(",s") + pad(state);
}

struct Service {
  Service(const std::string& console, int recvPort, int brokerPort,
          std::vector<std::string> extra = {})
      : process(args(console, recvPort, brokerPort, std::move(extra))) {}
  // Static, because it runs in the initializer of `process`, before the object is complete.
  static std::vector<std::string> args(const std::string& console, int recvPort, int brokerPort,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {DECKWARDEN_BIN, "-wing", console, "-recvIP", "127.0.0.1",
                                  "-recv", std::to_string(recvPort), "-mqttbroker",
                                  "127.0.0.1:" + std::to_string(brokerPort)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Process process;
};

TEST(CommandLine, HelpAndOptionErrorsEndBeforeAnyConnection) {
  // No broker runs here: each of these must end on its own.
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the beginning of stderr is compared, so the list of options after it can grow without
    // touching these cases.
    std::string stderrStart;
  } cases[] = {
      {{"-h"}, 0, std::string("Usage of ") + DECKWARDEN_BIN + ":\n  -mqttbroker string\n"},
      {{"--help=yes"}, 0, std::string("Usage of ") + DECKWARDEN_BIN + ":\n"},
      {{"-recv"}, 2, "flag needs an argument: -recv\nUsage of "},
      {{"-recv", "abc"}, 2, "invalid value \"abc\" for flag -recv: parse error\nUsage of "},
      {{"-recvip=::1"}, 2, "flag provided but not defined: -recvip\nUsage of "},
      {{"---recv=1"}, 2, "bad flag syntax: ---recv=1\nUsage of "},
      {{"-mqttbroker", "127.0.0.1:abc"}, 2, "no servers defined to connect to\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.waitExit(10s), c.status) << c.args[0];
    EXPECT_EQ(p.err().substr(0, c.stderrStart.size()), c.stderrStart) << c.args[0];
    // Even the requested help goes to stderr, with status 0.
    EXPECT_EQ(p.out(), "") << c.args[0];
  }
}

TEST(Receiver, AnAddressThatCannotBeBoundEndsTheServiceWithStatusOne) {
  // A running broker leaves the listening address as the one thing that can fail.
  Mosquitto broker;
  RawSender occupier("127.0.0.1");
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix too. Only the occupied port has its system error spelled out; the other
    // two cases stop at the colon before it.
    std::string stderrText;
  } cases[] = {
      {{"-recvIP", "127.0.0.1", "-recv", std::to_string(occupier.port())},
       "Cannot listen for OSC messages on 127.0.0.1:" + std::to_string(occupier.port()) +
           ": Address already in use\n"},
      {{"-recvIP", "::1", "-recv", "2224"}, "Cannot listen for OSC messages on ::1:2224: "},
      {{"-recvIP", "127.0.0.1", "-recv", "70000"},
       "Cannot listen for OSC messages on 127.0.0.1:70000: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN, "-wing", "127.0.0.1", "-mqttbroker",
                                     "127.0.0.1:" + std::to_string(broker.port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.waitExit(10s), 1) << c.stderrText;
    EXPECT_EQ(p.err().substr(0, c.stderrText.size()), c.stderrText);
  }
}

// A console that never answers: every tick finds both slots unknown and nothing recording, and
// the fifteenth failing evaluation sends the first alert to the broker.
TEST(Service, SilentConsoleAlertsOnTheFifteenthTick) {
  LoopbackLease console;
  Mosquitto broker;
  // Subscribed before the service starts: the alert is not retained, so a later subscriber would
  // miss it.
  Subscriber subscriber(broker.port(), "/kel/alert");
  Service service(console.address(), freeUdpPort(), broker.port());

  ASSERT_TRUE(service.process.waitForOutText("Sending alert:", 25s)) << service.process.out();
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));

  // The log from its first line: 14 ticks of three lines each, then two counting lines and the
  // alert, 45 in all.
  std::vector<std::string> expected;
  for (int n = 1; n <= 14; ++n) {
    expected.push_back(notAlerting(kUnknown1, n, 60));
    expected.push_back(notAlerting(kUnknown2, n, 60));
    expected.push_back(notAlerting(kNotRecording, n, 15));
  }
  // On this tick only NOT_RECORDING reaches its count. Both slots are still at 15 of 60, yet their
  // texts go out in the same alert.
  expected.push_back(notAlerting(kUnknown1, 15, 60));
  expected.push_back(notAlerting(kUnknown2, 15, 60));
  const std::string message = kUnknownText1 + " | " + kUnknownText2 + " | " + kNotRecordingText;
  expected.push_back("Sending alert: " + message);
  auto out = lines(service.process.out());
  // Must hold before the resize, which would otherwise pad a short log with empty lines instead of
  // cutting off what later ticks printed.
  ASSERT_GE(out.size(), expected.size());
  out.resize(expected.size());
  EXPECT_EQ(out, expected);

  EXPECT_EQ(subscriber.messages(),
            std::vector<std::string>{"/kel/alert {\"level\":\"error\",\"msg\":\"" + message +
                                     "\",\"component\":\"audio/backuprecorder\"}"});
  const std::string log = broker.log();
  // The broker's record of the connection: clean session, keep-alive of 30 seconds.
  EXPECT_NE(log.find("as deckwarden (p2, c1, k30)"), std::string::npos) << log;
  // The alert goes out with QoS 0 and without the retain flag.
  EXPECT_NE(log.find("(d0, q0, r0, m0, '/kel/alert'"), std::string::npos) << log;
}

// Recording with plenty of time left is quiet; once the recording stops, the count starts and
// the fifteenth failing tick alerts.
TEST(Service, QuietWhileRecordingAlertsWhenTheRecordingStops) {
  LoopbackLease console;
  Mosquitto broker;
  Subscriber subscriber(broker.port(), "/kel/alert");
  // Started before the service, so that the first poll finds a console to answer it; the piped
  // stdin takes the state changes later.
  Process wingsim({WINGSIM_BIN, "-listen", console.address(), "-slot1", "REC", "-slot2", "REC"},
                  {.pipeStdin = true});
  Service service(console.address(), freeUdpPort(), broker.port());

  std::this_thread::sleep_for(5s);
  // Only the very first tick may still judge the start state, before any answer arrived.
  const std::string quiet = service.process.out();
  // A count that got past its first tick would print this; its absence shows that no reason held
  // for two ticks running.
  EXPECT_EQ(quiet.find("only 2 iterations"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("Sending alert"), std::string::npos) << quiet;

  // Both commands go in one write, so the slots stop practically together.
  wingsim.writeStdin("slot1 STOP\nslot2 STOP\n");
  ASSERT_TRUE(service.process.waitForOutText("Sending alert:", 25s)) << service.process.out();
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));
  EXPECT_EQ(subscriber.messages()[0], "/kel/alert {\"level\":\"error\",\"msg\":\"" +
                                          kNotRecordingText +
                                          "\",\"component\":\"audio/backuprecorder\"}");
  // Drops what was printed up to the snapshot, leaving the lines since the recording stopped.
  const auto out = lines(service.process.out().substr(quiet.size()));
  ASSERT_FALSE(out.empty());
  // Holds only if nothing was printed after the alert by the time the output was read.
  EXPECT_EQ(out.back(), "Sending alert: " + kNotRecordingText);
  // The ticks before it judged the stopped recording alone.
  for (std::size_t i = 2; i + 1 < out.size(); ++i) {
    // The loop leaves out the first two lines, around the change of state, and the last, which is
    // the alert: of 15 lines, indexes 2 to 13 are checked.
    EXPECT_NE(out[i].find(kNotRecording), std::string::npos) << out[i];
  }
}

// Replies count only from the console's address; a damaged packet is reported and skipped.
TEST(Service, TakesRepliesFromTheConsoleAloneAndSurvivesDamagedPackets) {
  LoopbackLease console;
  Mosquitto broker;
  const int recvPort = freeUdpPort();
  Service service(console.address(), recvPort, broker.port());
  // A datagram sent before the service listens would be lost; the first tick's line shows that it
  // is up.
  ASSERT_TRUE(service.process.waitForOutText("only 1 iterations", 10s));

  // Sends well-formed replies, so that only the source address can rule them out. The leased
  // console address must therefore differ from 127.0.0.1.
  RawSender stranger("127.0.0.1");
  stranger.send(recvPort, stateReply(1, "REC"));
  stranger.send(recvPort, stateReply(2, "REC"));

  RawSender fromConsole(console.address());
  fromConsole.send(recvPort, "");
  // Six bytes with neither a terminating NUL nor padding to four, so not a complete OSC string.
  fromConsole.send(recvPort, "/cards");
  ASSERT_TRUE(service.process.waitForOutText("Dropped malformed OSC packet from " +
                                                 console.address() + ":" +
                                                 std::to_string(fromConsole.port()) + ": ",
                                             5s))
      << service.process.out();

  // The stranger's "REC" changed nothing: later ticks still judge both slots unknown.
  const std::size_t mark = service.process.out().size();
  // The search starts at `mark`, since the same reason already stands in the log from earlier
  // ticks.
  ASSERT_TRUE(service.process.waitForOut(
      [&](const std::string& o) { return o.find(kUnknown1, mark) != std::string::npos; }, 5s));

  // The same bytes the stranger sent for slot 1, now from the console's address.
  fromConsole.send(recvPort, stateReply(1, "REC"));
  fromConsole.send(recvPort, stateReply(2, "STOP"));
  // With both states known, the remaining time (never reported) is what is left to alert on.
  ASSERT_TRUE(service.process.waitForOutText("{false FREE_SPACE_LOW 2 1m0s 1m0s}", 5s))
      << service.process.out();
  // The damaged packets cost a log line each at most, not the process.
  EXPECT_TRUE(service.process.running());
}

}  // namespace
