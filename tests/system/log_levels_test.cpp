// The real binary's log levels: under the journal each line starts with its syslog level,
// anywhere else the lines stay plain.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"
#include "support/udp_sender.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;

std::string deviceAndInode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The broker down at first, then up; a console that answers with its recording stopped, and
// a datagram the service does not know: a warning, a notice, routine lines at debug level,
// the same warning on both lines of one print, the error alert, and the routine line after it.
TEST(LogLevels, UnderTheJournalEachLineCarriesItsLevel) {
  LoopbackLease console;
  Mosquitto broker;
  broker.stop();
  Process wingsim({WINGSIM_BIN, "-listen", console.address(), "-slot1", "STOP", "-slot2", "STOP"});
  ASSERT_TRUE(wingsim.waitForOutText("wingsim listening on", 5s)) << wingsim.err();
  OutputEnds log;
  const int recvPort = freeUdpPort();
  Process service(Service::args(console.address(), recvPort, broker.port(), {}),
                  {.environment = {{"JOURNAL_STREAM", deviceAndInode(log.writeEnd())}},
                   .stdoutFd = log.writeEnd()});
  log.closeWrite();
  auto has = [](const std::string& text) {
    return [text](const std::string& out) { return out.find(text) != std::string::npos; };
  };
  log.readFor(10s, has("Cannot connect to the MQTT broker"));
  broker.start();
  log.readFor(10s, has("only 1 iterations"));
  UdpSender(console.address(), recvPort).send(message("/not/known", ","));
  log.readFor(25s, has("Not yet repeating"));

  const std::string at = "127.0.0.1:" + std::to_string(broker.port());
  const std::vector<std::string> expected = {
      "<4>Cannot connect to the MQTT broker at " + at + ": connection refused",
      "<5>Connected to the MQTT broker at " + at,
      "<7>Not alerting for reason ",
      "<4>Received unimplemented OSC Message.\n<4>/not/known ,",
      "<7>" + notAlerting(kNotRecording, 14, 15),
      "<3>Sending alert: " + kNotRecordingText,
      "<7>Not yet repeating alert for reason ",
  };
  std::size_t from = 0;
  for (const std::string& line : expected) {
    const std::size_t found = log.text().find(line, from);
    ASSERT_NE(found, std::string::npos) << line << "\nin\n" << log.text().substr(from);
    from = found + line.size();
  }
  for (const std::string& line : lines(log.text())) {
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
  }
}

// Under the journal the line that counts dropped lines is a warning: lines were lost, and a
// person should know. Nobody reads while the console's address floods the log, then the
// reader comes.
TEST(LogLevels, UnderTheJournalTheDropLineIsAWarning) {
  LoopbackLease console;
  Mosquitto broker;
  OutputEnds log;
  const int recvPort = freeUdpPort();
  Process service(Service::args(console.address(), recvPort, broker.port(), {}),
                  {.environment = {{"JOURNAL_STREAM", deviceAndInode(log.writeEnd())}},
                   .stdoutFd = log.writeEnd()});
  log.closeWrite();
  log.readFor(10s, [](const std::string& out) { return out.find("only 1 ") != std::string::npos; });
  {
    // Each kind of line that outside input causes, as long as the log keeps them.
    const std::vector<std::string> datagrams = datagramsThatLog();
    UdpSender from(console.address(), recvPort);
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      for (const std::string& datagram : datagrams) from.send(datagram);
      std::this_thread::sleep_for(2ms);
    }
  }
  log.readFor(10s, [](const std::string& out) {
    return out.find(" log lines: standard output was not being read\n") != std::string::npos;
  });
  const std::regex dropLine("<4>Dropped [1-9][0-9]* log lines: standard output was not being read");
  bool found = false;
  for (const std::string& line : lines(log.text())) {
    if (line.find("log lines:") == std::string::npos) continue;
    found = true;
    EXPECT_TRUE(std::regex_match(line, dropLine)) << line;
  }
  EXPECT_TRUE(found) << log.text().size() << " bytes read; " << service.err();
}

// The line that says why the service ended goes to standard error, an error there too.
TEST(LogLevels, UnderTheJournalTheEndLineIsAnError) {
  OutputEnds err;
  const int recvPort = freeUdpPort();
  Process service({DECKWARDEN_BIN, "-recvIP", "192.0.2.1", "-recv", std::to_string(recvPort)},
                  {.environment = {{"JOURNAL_STREAM", deviceAndInode(err.writeEnd())}},
                   .stderrFd = err.writeEnd()});
  err.closeWrite();
  EXPECT_EQ(service.waitExit(10s), 1);
  err.readFor(5s, [](const std::string& text) { return text.ends_with("\n"); });
  const std::string start =
      "<3>Cannot listen for OSC messages on 192.0.2.1:" + std::to_string(recvPort) + ": ";
  EXPECT_EQ(err.text().substr(0, start.size()), start) << err.text();
}

// A start refused for an option value, by the parser or by the checks after it, is an error
// too; the usage text after the parser's line is the unit's default level.
TEST(LogLevels, UnderTheJournalARefusedStartIsAnError) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
    std::map<std::string, std::string> environment = {};
  } cases[] = {
      {{"-recv", "abc"}, "<3>invalid value \"abc\" for flag -recv: "},
      {{"-wing", "[192.0.2.1]"},
       "<3>invalid value \"[192.0.2.1]\" for flag -wing: brackets go only around an IPv6 "
       "address (192.0.2.1)\n"},
      {{},
       "<3>environment variable provided but not defined: DECKWARDEN_MQTTQOS\n",
       {{"DECKWARDEN_MQTTQOS", "1"}}},
  };
  for (const auto& c : cases) {
    OutputEnds err;
    std::vector<std::string> argv = {DECKWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto environment = c.environment;
    environment["JOURNAL_STREAM"] = deviceAndInode(err.writeEnd());
    Process refused(argv, {.environment = environment, .stderrFd = err.writeEnd()});
    err.closeWrite();
    err.readAll();  // the usage text may be more than the pipe holds
    EXPECT_EQ(refused.waitExit(10s), 2) << c.firstLine;
    EXPECT_EQ(err.text().substr(0, c.firstLine.size()), c.firstLine) << err.text();
    EXPECT_EQ(err.text().find("<3>", 1), std::string::npos) << err.text();
  }
}

// Without JOURNAL_STREAM, or when it names another file (the journal was the output of a
// parent that passed it on), nothing carries a level.
TEST(LogLevels, ElsewhereTheLinesStayPlain) {
  LoopbackLease console;
  Mosquitto broker;
  OutputEnds other;
  struct Case {
    const char* name;
    Process::Options options;
  } cases[] = {
      {"unset", {.unsetEnvironment = {"JOURNAL_STREAM"}}},
      {"another file", {.environment = {{"JOURNAL_STREAM", deviceAndInode(other.writeEnd())}}}},
  };
  for (Case& c : cases) {
    OutputEnds log;
    c.options.stdoutFd = log.writeEnd();
    Process service(Service::args(console.address(), freeUdpPort(), broker.port(), {}), c.options);
    log.closeWrite();
    log.readFor(10s,
                [](const std::string& out) { return out.find("only 1 ") != std::string::npos; });
    EXPECT_EQ(log.text().substr(0, 22), "Not alerting for reaso") << c.name;
  }
}

}  // namespace
