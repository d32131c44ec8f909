// The real binary's Home Assistant options: what it refuses at start, and what goes over the
// wire with and without them, against a scripted broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_broker.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using testing_support::FakeBroker;
using testing_support::Seen;

TEST(CommandLine, DiscoveryNeedsAStatusTopicAndAPrefixTheBrokerTakes) {
  const struct {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-mqttdiscovery", "homeassistant"},
       "invalid value \"homeassistant\" for flag -mqttdiscovery: needs -mqttstatustopic\n"},
      {{"-mqttstatustopic", "dw/status", "-mqttdiscovery", "ha/#"},
       "invalid value \"ha/#\" for flag -mqttdiscovery: wildcard \"#\" in a topic name\n"},
      {{"-mqttstatustopic", "dw/status", "-mqttdiscovery", "h\xe4"},
       "invalid value \"h\\xe4\" for flag -mqttdiscovery: not UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.waitExit(10s), 2) << c.stderrText;
    EXPECT_EQ(p.err(), c.stderrText);
  }
  EXPECT_TRUE(listsInItsSortedPlace(usage(),
                                    "  -mqttdiscovery string\n"
                                    "    \tPrefix for Home Assistant MQTT discovery, such as "
                                    "homeassistant; needs -mqttstatustopic (none when empty)\n"));
}

bool alerted(const std::vector<Seen>& seen) {
  return std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return std::count(s.publishedTopics.begin(), s.publishedTopics.end(), "/kel/alert") > 0;
  });
}

// Two services side by side, each with a silent console that alerts on the fifteenth tick:
// one without the options, whose packets are those of a service that subscribes to nothing,
// and one whose subscriptions the broker refuses, whose status, configs and alert go out all
// the same.
TEST(Subscriptions, NoneWithoutTheOptionsAndARefusalStopsNoAlert) {
  LoopbackLease plainConsole, haConsole;
  FakeBroker plainBroker({.subackCode = 0x00});
  FakeBroker haBroker({.subackCode = 0x80});
  Service plain(plainConsole.address(), freeUdpPort(), plainBroker.port());
  Service withHA(haConsole.address(), freeUdpPort(), haBroker.port(),
                 {"-mqttstatustopic", "dw/status", "-mqttdiscovery", "homeassistant"});
  EXPECT_TRUE(plainBroker.waitFor(alerted, 40s)) << plain.process.out();
  EXPECT_TRUE(haBroker.waitFor(alerted, 40s)) << withHA.process.out();

  const Seen plainSeen = plainBroker.seen().at(0);
  const std::string id = "deckwarden";
  std::vector<std::uint8_t> connect = {0x10, 22, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 10};
  connect.insert(connect.end(), id.begin(), id.end());
  EXPECT_EQ(plainSeen.connect, connect);
  EXPECT_TRUE(plainSeen.subscribed.empty());
  EXPECT_EQ(plainSeen.publishedTopics, (std::vector<std::string>{"/kel/alert"}));

  const Seen haSeen = haBroker.seen().at(0);
  EXPECT_EQ(haSeen.subscribed,
            (std::vector<std::string>{"dw/status/test-alert", "dw/status/acknowledge",
                                      "homeassistant/status"}));
  // The configs on the first tick, the status only once the first poll had a tick to be
  // answered.
  ASSERT_GE(haSeen.publishedTopics.size(), 11u);
  EXPECT_EQ(haSeen.publishedTopics[9], "dw/status");
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_TRUE(haSeen.publishedTopics[i].starts_with("homeassistant/"))
        << haSeen.publishedTopics[i];
    EXPECT_TRUE(haSeen.publishedTopics[i].ends_with("/config")) << haSeen.publishedTopics[i];
  }
  const auto out = lines(withHA.process.out());
  for (const std::string topic :
       {"dw/status/test-alert", "dw/status/acknowledge", "homeassistant/status"}) {
    EXPECT_EQ(
        std::count(out.begin(), out.end(), "The MQTT broker refused the subscription to " + topic),
        1)
        << topic;
  }
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const std::string& line) {
                            return line.starts_with("Sending alert: ") &&
                                   line.ends_with(kNotRecordingText);
                          }),
            1)
      << withHA.process.out();
}

}  // namespace
