// What the real binary makes of how it was started: options that would forge a log line,
// closed standard descriptors, and the ending signals inherited as ignored.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;

// The binary started by a shell that runs `prelude` and then `exec`s it with `redirections`:
// descriptors closed, signals ignored, as a careless parent leaves them.
std::vector<std::string> startedBy(const std::string& prelude, const std::string& redirections,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", prelude + " exec \"$@\" " + redirections, "sh"};
  argv.insert(argv.end(), targetEmulator().begin(), targetEmulator().end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// What descriptor `fd` of `pid` is open on.
std::string openOn(pid_t pid, int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       error)
      .string();
}

TEST(Start, ATextOptionWithAControlCharacterIsRefusedEscaped) {
  const std::string refusal =
      "invalid value \"x\\n<4>FORGED\" for flag -wing: control character \"\\n\" in the value\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {"on the command line", {"-wing", "x\n<4>FORGED"}, {}},
      {"in its variable", {}, {{"DECKWARDEN_WING", "x\n<4>FORGED"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN, "-mqttbroker", "127.0.0.1:1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {.environment = c.environment});
    EXPECT_EQ(p.waitExit(10s), 2) << c.label;
    EXPECT_EQ(p.err(), refusal) << c.label;
    EXPECT_EQ(p.out(), "") << c.label;
  }
}

// Started with descriptors closed, the service finds /dev/null on them, not its own sockets
// or eventfd, and still sends its alert.
TEST(Start, ClosedStandardDescriptorsGetDevNull) {
  struct Case {
    std::string redirections;
    std::vector<int> closed;
  } cases[] = {{">&-", {1}}, {"<&- 2>&-", {0, 2}}};
  Mosquitto broker;
  Subscriber alerts(broker.port(), "/kel/alert");
  for (const Case& c : cases) {
    LoopbackLease console;
    Process service(startedBy("", c.redirections,
                              Service::args(console.address(), freeUdpPort(), broker.port(),
                                            {"-mqttstatustopic", "dw/status"})),
                    {});
    // A press asks for a test alert once the service has subscribed; until then it is lost.
    const std::size_t before = alerts.messages().size();
    for (int press = 0; press < 20 && alerts.messages().size() == before; ++press) {
      Process({"mosquitto_pub", "-p", std::to_string(broker.port()), "-t", "dw/status/test-alert",
               "-m", "PRESS"})
          .waitExit(5s);
      alerts.waitForMessages(before + 1, 1s);
    }
    EXPECT_GT(alerts.messages().size(), before) << c.redirections << "\n" << service.out();
    // An emulator opens descriptors of its own before the service runs.
    if (!underEmulation()) {
      for (const int fd : c.closed) {
        EXPECT_EQ(openOn(service.pid(), fd), "/dev/null") << c.redirections << " fd " << fd;
      }
    }
    EXPECT_TRUE(service.running()) << c.redirections;
  }
}

// Inherited as ignored, SIGINT and SIGTERM still end the service.
TEST(Start, IgnoredEndingSignalsStillEndIt) {
  for (const int signal : {SIGINT, SIGTERM}) {
    LoopbackLease console;
    Process service(startedBy("trap '' INT TERM;", "",
                              Service::args(console.address(), freeUdpPort(), freeTcpPort(), {})),
                    {});
    ASSERT_TRUE(service.waitForOut([](const std::string& out) { return !out.empty(); }, 20s))
        << service.err();
    service.signal(signal);
    EXPECT_EQ(service.waitExit(10s), 128 + signal) << strsignal(signal);
  }
}

}  // namespace
