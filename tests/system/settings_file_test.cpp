// The real binary started as the units start it: no options, its settings in the environment,
// from the units' own variables and a settings file. Also the environment's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using Environment = std::map<std::string, std::string>;

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A unit's Environment= lines, with the instance name put in for %i, as systemd does.
Environment unitEnvironment(const std::string& unit, const std::string& instance) {
  Environment environment;
  for (const std::string& line : fileLines(unit)) {
    if (!line.starts_with("Environment=")) continue;
    std::string entry = line.substr(std::string("Environment=").size());
    for (std::size_t at; (at = entry.find("%i")) != std::string::npos;) {
      entry.replace(at, 2, instance);
    }
    const std::size_t equals = entry.find('=');
    environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return environment;
}

// A unit's command line, word by word.
std::vector<std::string> execStart(const std::string& unit) {
  for (const std::string& line : fileLines(unit)) {
    if (!line.starts_with("ExecStart=")) continue;
    std::istringstream words(line.substr(std::string("ExecStart=").size()));
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
  }
  ADD_FAILURE() << "no ExecStart in " << unit;
  return {};
}

// Every DECKWARDEN_ variable that the example settings file shows, those commented out too, so
// that each name a user may copy from it is one the program takes.
Environment everyExampleVariable() {
  const std::regex variable("^#?(DECKWARDEN_[A-Z_]+)=(.*)$");
  Environment environment;
  for (const std::string& line : fileLines(DEPLOY_DIR "/deckwarden.env.example")) {
    std::smatch match;
    if (std::regex_match(line, match, variable)) environment[match[1]] = match[2];
  }
  return environment;
}

bool receivedWith(const Subscriber& subscriber, const std::string& start, const std::string& part,
                  std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const auto all = subscriber.messages();
        return std::any_of(all.begin(), all.end(), [&](const std::string& message) {
          return message.starts_with(start) && message.find(part) != std::string::npos;
        });
      },
      timeout);
}

struct Wingsim {
  Wingsim(const LoopbackLease& console, const std::vector<std::string>& slots)
      : process(args(console, slots)) {
    EXPECT_TRUE(process.waitForOutText("wingsim listening on", 5s)) << process.err();
  }
  static std::vector<std::string> args(const LoopbackLease& console,
                                       const std::vector<std::string>& slots) {
    std::vector<std::string> argv = {WINGSIM_BIN, "-listen", console.address()};
    argv.insert(argv.end(), slots.begin(), slots.end());
    return argv;
  }
  Process process;
};

// The instance unit with a settings file that sets every variable the example shows, but the
// network's, which point at this test's console and broker: the service polls the console,
// keeps its status and announces itself where the file says.
TEST(SettingsFile, TheInstanceUnitRunsOnEveryVariableOfTheExample) {
  LoopbackLease console;
  Mosquitto broker;
  Wingsim wingsim(console, {});
  const std::string unit = DEPLOY_DIR "/deckwarden@.service";
  std::vector<std::string> argv = execStart(unit);
  ASSERT_EQ(argv, std::vector<std::string>{"/usr/bin/deckwarden"});
  argv[0] = DECKWARDEN_BIN;

  Environment environment = unitEnvironment(unit, "foh");
  EXPECT_EQ(environment.at("DECKWARDEN_STATUS_TOPIC"), "deckwarden/foh/status");
  const Environment example = everyExampleVariable();
  EXPECT_GE(example.size(), 13u) << testing::PrintToString(example);
  for (const auto& [name, value] : example) environment[name] = value;  // the file wins
  environment["DECKWARDEN_WING"] = console.address();
  environment["DECKWARDEN_RECV"] = std::to_string(freeUdpPort());
  environment["DECKWARDEN_RECV_IP"] = "127.0.0.1";
  environment["DECKWARDEN_BROKER"] = "127.0.0.1:" + std::to_string(broker.port());
  const std::string statusTopic = environment.at("DECKWARDEN_STATUS_TOPIC");
  const std::string discovery = environment.at("DECKWARDEN_DISCOVERY");
  ASSERT_FALSE(statusTopic.empty());
  ASSERT_FALSE(discovery.empty());

  Subscriber status(broker.port(), statusTopic);
  Subscriber configs(broker.port(), discovery + "/#");
  Process service(argv, {.environment = environment});
  EXPECT_TRUE(receivedWith(status, statusTopic + " ", "\"console\":\"answering\"", 15s))
      << testing::PrintToString(status.messages()) << service.err();
  EXPECT_TRUE(receivedWith(configs, discovery + "/", "\"unique_id\"", 10s))
      << testing::PrintToString(configs.messages());
  // The example's TLS files reached the service: with a plain broker it says it ignores them.
  EXPECT_TRUE(service.waitForOutText("-mqttcafile, -mqttcert and -mqttkey are ignored", 5s))
      << service.out();
  EXPECT_TRUE(service.running()) << service.err();
}

// The variables as the units set them before the program read them itself, empty ones and
// all: an empty variable means what the empty option value meant, here none.
TEST(SettingsFile, TheVariablesTheUnitsUsedToPassKeepTheirMeaning) {
  LoopbackLease console;
  Mosquitto broker;
  Subscriber alerts(broker.port(), "site/foh/alert");
  Wingsim wingsim(console, {"-slot1", "STOP", "-slot2", "STOP"});
  const Environment environment = {
      {"DECKWARDEN_WING", console.address()},
      {"DECKWARDEN_RECV", std::to_string(freeUdpPort())},
      {"DECKWARDEN_RECV_IP", "127.0.0.1"},
      {"DECKWARDEN_BROKER", "127.0.0.1:" + std::to_string(broker.port())},
      {"DECKWARDEN_TOPIC", "site/foh/alert"},
      {"DECKWARDEN_USERNAME", ""},
      {"DECKWARDEN_MQTT_PASSWORD", ""},
      {"DECKWARDEN_CLIENTID", "deckwarden"},
      {"DECKWARDEN_STATUS_TOPIC", ""},
      {"DECKWARDEN_DISCOVERY", ""},
      {"DECKWARDEN_CAFILE", ""},
      {"DECKWARDEN_CERT", ""},
      {"DECKWARDEN_KEY", ""},
  };
  Process service({DECKWARDEN_BIN}, {.environment = environment});
  ASSERT_TRUE(alerts.waitForMessages(1, 30s)) << service.out() << service.err();
  EXPECT_EQ(alerts.messages().front(), "site/foh/alert {\"level\":\"error\",\"msg\":\"" +
                                           kNotRecordingText +
                                           "\",\"component\":\"audio/backuprecorder\"}");
  EXPECT_EQ(service.out().find("are ignored"), std::string::npos) << service.out();
  EXPECT_TRUE(service.running()) << service.err();
}

// What the environment gets wrong ends the start before any connection, in the words of the
// same mistake on the command line; an option given there wins over its variable.
TEST(SettingsFile, AVariableOfNoOptionOrOfABadValueEndsTheStart) {
  const struct {
    std::vector<std::string> args;
    Environment environment;
    int status;
    std::string stderrStart;
  } cases[] = {
      {{},
       {{"DECKWARDEN_MQTTQOS", "1"}},
       2,
       "environment variable provided but not defined: DECKWARDEN_MQTTQOS\nUsage of "},
      {{}, {{"DECKWARDEN_RECV", "abc"}}, 2, "invalid value \"abc\" for flag -recv: parse error\n"},
      {{}, {{"DECKWARDEN_RECV", ""}}, 2, "invalid value \"\" for flag -recv: parse error\n"},
      {{}, {{"DECKWARDEN_TOPIC", ""}}, 2, "invalid value \"\" for flag -mqtttopic: empty topic"},
      {{},
       {{"DECKWARDEN_DISCOVERY", "homeassistant"}},
       2,
       "invalid value \"homeassistant\" for flag -mqttdiscovery: needs -mqttstatustopic\n"},
      // -version answers whatever the environment holds.
      {{"-version"}, {{"DECKWARDEN_VERSION", "true"}}, 0, ""},
      {{},
       {{"DECKWARDEN_VERSION", "true"}},
       2,
       "environment variable provided but not defined: DECKWARDEN_VERSION\n"},
      // The command line's value is the one checked.
      {{"-mqttbroker", "127.0.0.1"},
       {{"DECKWARDEN_BROKER", "127.0.0.1:1883"}},
       2,
       "invalid value \"127.0.0.1\" for flag -mqttbroker: no port (tcp://HOST:PORT)\n"},
      {{"-version"}, {{"DECKWARDEN_BROKER", "127.0.0.1"}}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {.environment = c.environment});
    const std::string label = c.environment.begin()->first;
    EXPECT_EQ(p.waitExit(10s), c.status) << label;
    EXPECT_EQ(p.err().substr(0, c.stderrStart.size()), c.stderrStart) << label << ": " << p.err();
  }
}

}  // namespace
