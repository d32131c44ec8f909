// The service as a whole: the real binary against a real broker, a simulated console and raw
// datagrams, in real time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"
#include "support/tick_watch.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;

TEST(CommandLine, HelpAndOptionErrorsEndBeforeAnyConnection) {
  // No broker runs here: each of these must end on its own. One that gets as far as the
  // receiver binds a port of the test's own, never the one an installed service holds.
  const std::string recvPort = std::to_string(freeUdpPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
    std::string out = "";
  } cases[] = {
      {{"-h"}, 0, std::string("Usage of ") + DECKWARDEN_BIN + ":\n  -mqttbroker string\n"},
      {{"--help=yes"}, 0, std::string("Usage of ") + DECKWARDEN_BIN + ":\n"},
      {{"-recv"}, 2, "flag needs an argument: -recv\nUsage of "},
      {{"-recv", "abc"}, 2, "invalid value \"abc\" for flag -recv: parse error\nUsage of "},
      {{"-recvip=::1"}, 2, "flag provided but not defined: -recvip\nUsage of "},
      {{"---recv=1"}, 2, "bad flag syntax: ---recv=1\nUsage of "},
      {{"-mqttbroker", "127.0.0.1:abc", "-recvIP", "127.0.0.1", "-recv", recvPort},
       2,
       "no servers defined to connect to\n"},
      // Broker addresses that can never connect, which would make the service wait in silence.
      {{"-mqttbroker", "127.0.0.1"},
       2,
       "invalid value \"127.0.0.1\" for flag -mqttbroker: no port (tcp://HOST:PORT)\n"},
      // What is printed of an address never holds its password.
      {{"-mqttbroker=ftp://u:pw@h:21"},
       2,
       "invalid value \"ftp://u:***@h:21\" for flag -mqttbroker: unknown scheme \"ftp\""},
      {{"-mqttbroker", "tcp://foh:s3cretPW@broker.example"},
       2,
       "invalid value \"tcp://foh:***@broker.example\" for flag -mqttbroker: no port "
       "(tcp://HOST:PORT)\n"},
      // Each entry of a list is checked as one address is, and the refusal names it.
      {{"-mqttbroker", "127.0.0.1:1883, broker.example"},
       2,
       "invalid value \"broker.example\" for flag -mqttbroker: entry 2 of 2: no port "
       "(tcp://HOST:PORT)\n"},
      {{"-mqttbroker", "127.0.0.1:1883,"},
       2,
       "invalid value \"\" for flag -mqttbroker: entry 2 of 2: no address (tcp://HOST:PORT)\n"},
      {{"-mqttbroker", "127.0.0.1:1883,127.0.0.1:abc", "-recvIP", "127.0.0.1", "-recv", recvPort},
       2,
       "no servers defined to connect to\n"},
      {{"-mqttbroker", "unix://"},
       2,
       "invalid value \"unix://\" for flag -mqttbroker: no path (unix:///PATH)\n"},
      {{"-mqttbroker="}, 2, "invalid value \"\" for flag -mqttbroker: no address"},
      // A forgotten option name must not leave the defaults in force.
      {{"wing", "10.0.0.5"},
       2,
       "unexpected argument \"wing\": options begin with \"-\"\nUsage of "},
      {{"-recv", "3000", "--", "-wing"},
       2,
       "unexpected argument \"-wing\": options begin with \"-\"\nUsage of "},
      // Topics the broker would refuse, which would make the service connect and drop for ever.
      {{"-mqtttopic", "alerts/+"},
       2,
       "invalid value \"alerts/+\" for flag -mqtttopic: wildcard \"+\" in a topic name\n"},
      {{"-mqttstatustopic", "site/#"},
       2,
       "invalid value \"site/#\" for flag -mqttstatustopic: wildcard \"#\" in a topic name\n"},
      {{"-mqtttopic="}, 2, "invalid value \"\" for flag -mqtttopic: empty topic name\n"},
      // The version goes to standard output, before anything else is checked.
      {{"-version"}, 0, "", "deckwarden " DECKWARDEN_VERSION "\n"},
      {{"--version=true", "-mqttbroker", "127.0.0.1"},
       0,
       "",
       "deckwarden " DECKWARDEN_VERSION "\n"},
      {{"-version", "no"}, 2, "unexpected argument \"no\": options begin with \"-\"\nUsage of "},
      {{"-version=maybe"}, 2, "invalid value \"maybe\" for flag -version: parse error\nUsage of "},
      // Console addresses that no request can ever reach; -version=false leaves the check on.
      {{"-version=false", "-wing", "::1"},
       2,
       "invalid value \"::1\" for flag -wing: an IPv6 address goes in brackets ([::1])\n"},
      {{"-wing=10.0.0.5:2223"},
       2,
       "invalid value \"10.0.0.5:2223\" for flag -wing: no port here: requests always go to port "
       "2223 (10.0.0.5)\n"},
      {{"-wing", "[::1"},
       2,
       "invalid value \"[::1\" for flag -wing: brackets go around a whole IPv6 address alone "
       "([::1])\n"},
      {{"-wing", "255.255.255.255"},
       2,
       "invalid value \"255.255.255.255\" for flag -wing: a broadcast address cannot be polled: "
       "give the WING's own address\n"},
      {{"-mqtttopic", "caf\xe9"}, 2, "invalid value \"caf\\xe9\" for flag -mqtttopic: not UTF-8\n"},
      {{"-mqtttopic", std::string(70000, 't')},
       2,
       "invalid value \"" + std::string(79, 't') +
           "... (69922 more bytes) for flag -mqtttopic: "
           "longer than 65535 bytes\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.waitExit(10s), c.status) << c.args[0];
    EXPECT_EQ(p.err().substr(0, c.stderrStart.size()), c.stderrStart) << c.args[0];
    EXPECT_EQ(p.out(), c.out) << c.args[0];
  }
}

// A settings file holds the address with its password more often than the command line does.
TEST(CommandLine, ARefusedAddressFromItsVariableHidesItsPassword) {
  Process p({DECKWARDEN_BIN},
            {.environment = {{"DECKWARDEN_BROKER", "127.0.0.1:1883,tcp://foh:s3cretPW@broker"}}});
  EXPECT_EQ(p.waitExit(10s), 2);
  EXPECT_EQ(p.err(),
            "invalid value \"tcp://foh:***@broker\" for flag -mqttbroker: entry 2 of 2: no port "
            "(tcp://HOST:PORT)\n");
}

TEST(CommandLine, HelpListsTheStatusTopicInItsSortedPlace) {
  EXPECT_TRUE(listsInItsSortedPlace(
      usage(),
      "  -mqttstatustopic string\n"
      "    \tMQTT topic for deckwarden's own retained status and last will (none when empty)\n"));
}

TEST(Receiver, AnAddressThatCannotBeBoundEndsTheServiceWithStatusOne) {
  Mosquitto broker;
  RawSender occupier("127.0.0.1");
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-recvIP", "127.0.0.1", "-recv", std::to_string(occupier.port())},
       "Cannot listen for OSC messages on 127.0.0.1:" + std::to_string(occupier.port()) +
           ": Address already in use\n"},
      {{"-recvIP", "::1", "-recv", std::to_string(occupier.port())},
       "Cannot listen for OSC messages on ::1:" + std::to_string(occupier.port()) + ": "},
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
  Subscriber subscriber(broker.port(), "/kel/alert");
  Service service(console.address(), freeUdpPort(), broker.port());

  ASSERT_TRUE(service.process.waitForOutText("Sending alert:", 25s))
      << service.process.out() << service.process.err() << broker.log();
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));

  std::vector<std::string> expected;
  for (int n = 1; n <= 14; ++n) {
    expected.push_back(notAlerting(kUnknown1, n, 60));
    expected.push_back(notAlerting(kUnknown2, n, 60));
    expected.push_back(notAlerting(kNotRecording, n, 15));
  }
  expected.push_back(notAlerting(kUnknown1, 15, 60));
  expected.push_back(notAlerting(kUnknown2, 15, 60));
  const std::string message = kUnknownText1 + " | " + kUnknownText2 + " | " + kNotRecordingText;
  expected.push_back("Sending alert: " + message);
  auto out = lines(service.process.out());
  ASSERT_GE(out.size(), expected.size());
  out.resize(expected.size());
  EXPECT_EQ(out, expected);

  EXPECT_EQ(subscriber.messages(),
            std::vector<std::string>{"/kel/alert {\"level\":\"error\",\"msg\":\"" + message +
                                     "\",\"component\":\"audio/backuprecorder\"}"});
  const std::string log = broker.log();
  EXPECT_NE(log.find("as deckwarden (p2, c1, k30)"), std::string::npos) << log;
  EXPECT_NE(log.find("(d0, q0, r0, m0, '/kel/alert'"), std::string::npos) << log;
  EXPECT_NE(log.find("No will message specified."), std::string::npos) << log;
}

// Recording with plenty of time left is quiet; once the recording stops, the count starts and
// the fifteenth failing tick alerts.
TEST(Service, QuietWhileRecordingAlertsWhenTheRecordingStops) {
  LoopbackLease console;
  Mosquitto broker;
  Subscriber subscriber(broker.port(), "/kel/alert");
  Process wingsim({WINGSIM_BIN, "-listen", console.address(), "-slot1", "REC", "-slot2", "REC"},
                  {.pipeStdin = true});
  ASSERT_TRUE(wingsim.waitForOutText("wingsim listening on", 5s)) << wingsim.err();
  TickWatch ticks;
  Service service(console.address(), freeUdpPort(), broker.port(), {}, ticks.environment());

  // Five ticks have printed what they found by the sixth's watchdog. Only the very first may
  // still judge the start state, before any answer arrived.
  ASSERT_TRUE(ticks.waitForCount(6, 15s)) << service.process.out() << service.process.err();
  const std::string quiet = service.process.out();
  EXPECT_EQ(quiet.find("only 2 iterations"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("Sending alert"), std::string::npos) << quiet;

  wingsim.writeStdin("slot1 STOP\nslot2 STOP\n");
  ASSERT_TRUE(service.process.waitForOutText("Sending alert:", 25s)) << service.process.out();
  ASSERT_TRUE(subscriber.waitForMessages(1, 5s));
  EXPECT_EQ(subscriber.messages()[0], "/kel/alert {\"level\":\"error\",\"msg\":\"" +
                                          kNotRecordingText +
                                          "\",\"component\":\"audio/backuprecorder\"}");
  const auto out = lines(service.process.out().substr(quiet.size()));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Sending alert: " + kNotRecordingText);
  // The ticks before it judged the stopped recording alone.
  for (std::size_t i = 2; i + 1 < out.size(); ++i) {
    EXPECT_NE(out[i].find(kNotRecording), std::string::npos) << out[i];
  }
}

// Replies count only from the console's address; a damaged packet is reported and skipped.
TEST(Service, TakesRepliesFromTheConsoleAloneAndSurvivesDamagedPackets) {
  LoopbackLease console;
  Mosquitto broker;
  const int recvPort = freeUdpPort();
  Service service(console.address(), recvPort, broker.port());
  ASSERT_TRUE(service.process.waitForOutText("only 1 iterations", 10s));

  RawSender stranger("127.0.0.1");
  stranger.send(recvPort, stateReply(1, "REC"));
  stranger.send(recvPort, stateReply(2, "REC"));

  RawSender fromConsole(console.address());
  fromConsole.send(recvPort, "");
  fromConsole.send(recvPort, "/cards");
  ASSERT_TRUE(service.process.waitForOutText("Dropped malformed OSC packet from " +
                                                 console.address() + ":" +
                                                 std::to_string(fromConsole.port()) + ": ",
                                             5s))
      << service.process.out();

  // Ignored, but named: once for both answers, which came within a minute.
  const std::string named = "Ignored OSC answer from 127.0.0.1:" + std::to_string(stranger.port()) +
                            ": not the WING at " + console.address() + "\n";
  ASSERT_TRUE(service.process.waitForOutText(named, 5s)) << service.process.out();

  // The stranger's "REC" changed nothing: later ticks still judge both slots unknown.
  const std::size_t mark = service.process.out().size();
  ASSERT_TRUE(service.process.waitForOut(
      [&](const std::string& o) { return o.find(kUnknown1, mark) != std::string::npos; }, 5s))
      << service.process.out();

  fromConsole.send(recvPort, stateReply(1, "REC"));
  fromConsole.send(recvPort, stateReply(2, "STOP"));
  // With both states known, the remaining time (never reported) is what is left to alert on.
  ASSERT_TRUE(service.process.waitForOutText("{false FREE_SPACE_LOW 2 1m0s 1m0s}", 5s))
      << service.process.out();
  EXPECT_TRUE(service.process.running());
  const std::string out = service.process.out();
  EXPECT_EQ(out.find(named), out.rfind(named)) << out;
}

}  // namespace
