// The whole service in-process, ticked by the test instead of its timer: scenarios of many
// ticks against a real broker and real datagrams from the console's address, without waiting
// real seconds for each tick.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/notify.h"
#include "service/service.h"
#include "support/manager_socket.h"
#include "support/manual_clock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/udp_sender.h"

#include "in_process.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;

// Fifteen rounds of answer and tick with both slots stopped. The first fourteen ticks may say only
// how far the count has come; the fifteenth says only that the alert goes out, since the
// comparison covers every line a tick printed.
TEST_F(InProcess, StoppedRecordingsAlertOnTheFifteenthTickAndTheAlertReachesTheBroker) {
  // Subscribed before the first tick, so the alert of the fifteenth finds a listener.
  Subscriber alerts(broker_.port(), settings_.topic);
  start();
  for (int n = 1; n <= 15; ++n) {
    SCOPED_TRACE(n);
    answer("STOP", "STOP");
    const auto said = tick();
    if (n < 15) {
      // The reason's 15s comes to 15 iterations because a tick stands for one second; the 1m0s
      // after it is the gap between repeats, 60 ticks.
      EXPECT_EQ(said, (std::vector<std::string>{
                          "Not alerting for reason {true NOT_RECORDING -1 15s 1m0s}, only " +
                          std::to_string(n) + " iterations passed, need 15"}));
    } else {
      EXPECT_EQ(said, (std::vector<std::string>{"Sending alert: " + kNotRecordingText}));
    }
  }
  ASSERT_TRUE(alerts.waitForMessages(1, 10s));
  EXPECT_EQ(alerts.messages(),
            (std::vector<std::string>{settings_.topic + " " + kNotRecordingAlert}));
  // One poll for each tick: answers must not cause polls of their own.
  EXPECT_EQ(service_->table().polls, 15u);
}

TEST_F(InProcess, AConsoleGoneDarkIsSilentTenPollsAfterItsLastAnswerAndWelcomedBack) {
  start();
  // silentAt must be set only once, or the check in the loop fails. alertAt keeps the last alert,
  // so a second one before tick 40 would show up as a number other than 28.
  int silentAt = 0, alertAt = 0;
  for (int n = 1; n <= 40; ++n) {
    // Answers for the first three polls, then darkness until the 35th.
    if (n <= 4 || n >= 36) answer("REC", "STOP");
    for (const std::string& line : tick()) {
      if (line.starts_with("No answer from the WING at " + lease_.address() + " for 10s")) {
        EXPECT_EQ(silentAt, 0);
        silentAt = n;
      }
      if (line.starts_with("Sending alert: ")) alertAt = n;
    }
  }
  // Polled last by tick 3; its answers count until ten more polls have gone out.
  EXPECT_EQ(silentAt, 14);
  // Slot 1 was recording until its answers expired, so the first failing check is tick 14 and the
  // fifteenth is tick 14 + 14 = 28.
  EXPECT_EQ(alertAt, 28);
  // The answers resume before tick 36, well after the silence was reported, so this line marks the
  // way back and not the first contact.
  EXPECT_TRUE(printed("The WING at " + lease_.address() + " answers again"));
}

TEST_F(InProcess, AnAlertDueWhileTheBrokerIsDownIsPrintedAndTheNextOneDelivered) {
  // Has to be set before start(), which builds the service from settings_.
  settings_.statusTopic = "deckwarden/status";
  start();
  Subscriber status(broker_.port(), settings_.statusTopic);
  broker_.stop();
  for (int n = 1; n <= 15; ++n) {
    // The fifteenth of these ticks makes the alert due with no broker to take it.
    answer("STOP", "STOP");
    tick();
  }
  ASSERT_TRUE(runUntil(
      [&] { return printed("Error sending MQTT alert:  not connected to the broker"); }, 5s))
      << testing::PrintToString(lines_);

  broker_.start();
  // Both subscribers are made before the loop runs again. The service reconnects only while the
  // loop runs, so what it publishes afterwards finds them listening.
  Subscriber statusAgain(broker_.port(), settings_.statusTopic);
  Subscriber alerts(broker_.port(), settings_.topic);
  // Reconnecting runs on real time; the status goes out again with the ticks after it.
  ASSERT_TRUE(runUntil([&] { return printed("Connected to " + brokerAt()); }, 60s))
      << testing::PrintToString(lines_);
  // Continues the count of ticks. Waiting for the connection adds none, because the service has no
  // timer here, so the alert schedule stands still at 15 however long that takes.
  int n = 15;
  // The condition does the work itself: each time it is asked, it answers, ticks once and counts.
  // How many ticks pass before the status arrives depends on real time, which is why n is kept.
  ASSERT_TRUE(runUntil(
      [&] {
        answer("STOP", "STOP");
        tick();
        ++n;
        return !statusAgain.messages().empty();
      },
      10s));
  ASSERT_LT(n, 75) << "reconnected too late for the repeat";
  // The alert that was due counts, though it never went out.
  EXPECT_NE(statusAgain.messages().front().find(R"("alerting":true)"), std::string::npos)
      << statusAgain.messages().front();
  // The repeat falls due 60 ticks after the first alert, so at tick 15 + 60 = 75. The loop makes
  // up whatever the wait for the status left over.
  while (n < 75) {
    answer("STOP", "STOP");
    tick();
    ++n;
  }
  ASSERT_TRUE(alerts.waitForMessages(1, 10s));
  EXPECT_EQ(alerts.messages().front(), settings_.topic + " " + kNotRecordingAlert);
}

TEST_F(InProcess, TheRetainedStatusGoesOutOnceAChangeAndOnlyWhatWentOutCounts) {
  settings_.statusTopic = "deckwarden/status";
  start();
  Subscriber status(broker_.port(), settings_.statusTopic);
  for (int n = 1; n <= 5; ++n) tick();  // silent from the start: one status
  ASSERT_TRUE(status.waitForMessages(1, 5s));
  // From silent to answering is the first change, and should give the second status.
  answer("REC", "STOP");
  tick();
  tick();
  ASSERT_TRUE(status.waitForMessages(2, 5s));
  // More ticks that find the same, then a change: its status is the next to arrive, so a
  // repeat of the one before would have come ahead of it.
  for (int n = 1; n <= 3; ++n) {
    answer("REC", "STOP");
    tick();
  }
  // Only slot 2 differs from the ticks before, which is enough for a new status.
  answer("REC", "REC");
  tick();
  ASSERT_TRUE(status.waitForMessages(3, 5s)) << testing::PrintToString(status.messages());
  const auto messages = status.messages();
  // Exactly three, so neither the silent ticks nor the unchanged ones added a status. The checks
  // below also index up to 2.
  ASSERT_EQ(messages.size(), 3u) << testing::PrintToString(messages);
  EXPECT_EQ(messages[0].find(R"("console":"silent")") != std::string::npos, true) << messages[0];
  EXPECT_EQ(messages[1].find(R"("console":"answering")") != std::string::npos, true) << messages[1];
  EXPECT_NE(messages[1].find(R"("state":"REC")"), std::string::npos) << messages[1];
  // The pattern spans the slot number and the state, so slot 1's REC cannot satisfy it; it relies
  // on the two fields standing next to each other.
  EXPECT_NE(messages[1].find(R"("slot":2,"state":"STOP")"), std::string::npos) << messages[1];
  EXPECT_NE(messages[2].find(R"("slot":2,"state":"REC")"), std::string::npos) << messages[2];
}

TEST_F(InProcess, AReceiveAddressThatCannotBeBoundEndsTheService) {
  // A plain socket takes the service's receive port first, so that the service's own bind fails
  // with the address in use.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(recvPort_));
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Reported at once, also while the broker is down.
  broker_.stop();
  // Built and started by hand, since the fixture's start() would fail the test when the service
  // returns an end.
  build();
  const auto end = service_->start();
  ::close(blocker);
  // An ending comes back as a value holding the exit status and the line to print; without one,
  // the two checks below would read nothing.
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitStatus, 1);
  EXPECT_EQ(end->line, "Cannot listen for OSC messages on 127.0.0.1:" + std::to_string(recvPort_) +
                           ": Address already in use");
}

TEST_F(InProcess, WhatArrivesBeforeTheBrokerFirstAcceptsIsDroppedWithoutAWord) {
  broker_.stop();
  build();
  ASSERT_FALSE(service_->start());
  EXPECT_NE(service_->receiveEndpoint().port(), 0);  // bound while the broker is down
  // A second loopback address, so the service sees a sender that is not the configured console.
  LoopbackLease strangerAddress;
  UdpSender stranger(strangerAddress.address(), recvPort_);
  // Three datagrams that could each leave a trace: a valid answer from the console, the same from
  // a stranger, and garbage from the console.
  console_.send(stateAnswer(1, "REC"));
  stranger.send(stateAnswer(1, "REC"));
  console_.send("not OSC");
  // The loop has to run for the datagrams to be read at all. They are taken in while the broker is
  // still down, not left in the socket until the service watches.
  io_.run_for(300ms);
  broker_.start();
  ASSERT_TRUE(runUntil([&] { return service_->watching(); }, 10s));
  // Holds no poll number yet: the console's REC was dropped and not kept for later.
  EXPECT_FALSE(service_->table().slots[0].stateAnswered);
  tick();
  // The broker's lines and the tick's, which found nothing answered: not one line more.
  const std::vector<std::string> expected = {
      "Cannot connect to " + brokerAt() + ": connection refused",
      "Connected to " + brokerAt(),
      "Not alerting for reason {true UNKNOWN 1 1m0s 5m0s}, only 1 iterations passed, need 60",
      "Not alerting for reason {true UNKNOWN 2 1m0s 5m0s}, only 1 iterations passed, need 60",
      "Not alerting for reason {true NOT_RECORDING -1 15s 1m0s}, only 1 iterations passed, need 15",
  };
  // The whole list is compared, so a line about the stranger or the garbage would fail here.
  EXPECT_EQ(lines_, expected);
}

TEST_F(InProcess, AHealthyStartAddsNoLine) {
  start();
  // Even the line about being connected is left out; it appears only after a failure was reported.
  EXPECT_TRUE(lines_.empty()) << testing::PrintToString(lines_);
}

// Failed attempts come every second: the line comes at the first, then once a minute of the
// service's clock, and the status says the same while the service waits.
TEST_F(InProcess, ARefusingBrokerIsNamedOnceAMinuteAndInTheStatus) {
  broker_.stop();
  build();
  ASSERT_FALSE(service_->start());
  const std::string line = "Cannot connect to " + brokerAt() + ": connection refused";
  ASSERT_TRUE(runUntil([&] { return printed(line); }, 5s)) << testing::PrintToString(lines_);
  io_.run_for(2500ms);  // two or three more attempts
  EXPECT_EQ(countStartingWith("Cannot connect"), 1u) << testing::PrintToString(lines_);
  // The limit follows the test's clock, so the real seconds spent above did not count towards the
  // minute. Attempts come every real second, so the next one soon prints the line again.
  clock_.advance(60s);
  ASSERT_TRUE(runUntil([&] { return countStartingWith("Cannot connect") == 2; }, 3s));
  EXPECT_EQ(lines_.back(), line);

  broker_.start();
  ASSERT_TRUE(runUntil([&] { return service_->watching(); }, 10s));
  EXPECT_EQ(lines_.back(), "Connected to " + brokerAt());
  // Two refusals a minute apart and one connection, nothing for the attempts between.
  EXPECT_EQ(lines_.size(), 3u) << testing::PrintToString(lines_);

  broker_.stop();
  ASSERT_TRUE(runUntil(
      [&] { return countStartingWith("Lost the connection to " + brokerAt() + ": ") == 1; }, 5s))
      << testing::PrintToString(lines_);
  broker_.start();
  // The second connection line belongs to the recovery from the loss, the first to the start.
  ASSERT_TRUE(runUntil([&] { return countStartingWith("Connected to ") == 2; }, 30s))
      << testing::PrintToString(lines_);
  EXPECT_EQ(countStartingWith("Lost"), 1u);
}

TEST_F(InProcess, TheStatusGivesTheReasonWhileTheServiceWaits) {
  const std::string name = uniqueAbstractName();
  ManagerSocket manager(name);
  base::ServiceNotifier notifier({.socket = name}, clock_);
  // Must be set before build(), which passes the pointer on to the service.
  notifier_ = &notifier;
  broker_.stop();
  build();
  ASSERT_FALSE(service_->start());
  ASSERT_TRUE(runUntil([&] { return countStartingWith("Cannot connect") == 1; }, 5s));
  EXPECT_TRUE(manager.waitFor("STATUS=waiting for " + brokerAt() + ": connection refused", 1s))
      << testing::PrintToString(manager.pending());
  // The notifier and the manager socket are locals, while service_ belongs to the fixture and
  // would outlive them. It is destroyed here, before the notifier it points to.
  service_.reset();
}

// Each refusal names its reason, and no line holds the password.
TEST(BrokerLines, EachRefusalNamesItsReasonAndNeverThePassword) {
  Mosquitto withUsers({.tls = true, .users = {{"deckwarden", "right-horse-battery"}}});
  // Nothing listens on this port, so connecting to it is refused.
  const int closedPort = freeTcpPort();
  const std::string secret = "wrong-staple-secret";
  struct Case {
    std::string label;
    std::string broker;
    std::string username;
    std::string expected;  // the reason
  } cases[] = {
      {"closed port", "127.0.0.1:" + std::to_string(closedPort), "", "connection refused"},
      {"wrong password", "127.0.0.1:" + std::to_string(withUsers.port()), "deckwarden",
       "not authorised"},
      {"unknown user in the address",
       "tcp://nobody:" + secret + "@127.0.0.1:" + std::to_string(withUsers.port()), "",
       "not authorised"},
      {"untrusted certificate", "tls://127.0.0.1:" + std::to_string(withUsers.tlsPort()),
       "deckwarden", "certificate verify failed: unable to get local issuer certificate"},
  };
  // Each case has its own loop, clock and service, so the lines of one cannot be counted in
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    boost::asio::io_context io;
    ManualClock clock;
    std::vector<std::string> lines;
    LoopbackLease lease;
    service::Service service(io,
                             {.consoleHost = lease.address(),
                              .recvPort = freeUdpPort(),
                              .recvIP = "127.0.0.1",
                              .broker = c.broker,
                              .username = c.username,
                              .password = secret},
                             {.clock = &clock,
                              .print = [&](std::string_view line) { lines.emplace_back(line); },
                              .ownTicks = false});
    // A refusal by the broker does not end the service: start() returns no end, and the reason
    // comes as a printed line once the loop runs.
    ASSERT_FALSE(service.start());
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (lines.empty() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    // The wait stops as soon as a line appears. With none in eight seconds this stops the test
    // before lines[0] is read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Cannot connect to the MQTT broker at 127.0.0.1:"));
    EXPECT_TRUE(lines[0].ends_with(": " + c.expected)) << lines[0];
    // Every case configures the secret, and one also carries it in the broker address, which the
    // line names without it.
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  }
}

// The environment names a proxy that is not there: the line says it is the proxy.
TEST(BrokerLines, ADeadProxyIsNamedAsTheProxy) {
  const int deadProxy = freeTcpPort();
  const int brokerPort = freeTcpPort();
  ::setenv("all_proxy", ("socks5://127.0.0.1:" + std::to_string(deadProxy)).c_str(), 1);
  boost::asio::io_context io;
  ManualClock clock;
  std::vector<std::string> lines;
  {
    service::Service service(io,
                             {.recvPort = freeUdpPort(),
                              .recvIP = "127.0.0.1",
                              .broker = "127.0.0.1:" + std::to_string(brokerPort)},
                             {.clock = &clock,
                              .print = [&](std::string_view line) { lines.emplace_back(line); },
                              .ownTicks = false});
    // Kept in a variable instead of asserted: an assertion would return from the test at once and
    // leave the proxy variable set for the tests that follow.
    const bool started = !service.start();
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (started && lines.empty() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
  }
  ::unsetenv("all_proxy");
  // The line holds both addresses: the broker that was wanted and the proxy that refused.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Cannot connect to the MQTT broker at 127.0.0.1:" + std::to_string(brokerPort) +
                ": the proxy at 127.0.0.1:" + std::to_string(deadProxy) + ": connection refused"}));
}

TEST(ServiceStart, ABrokerAddressThatCannotBeParsedEndsItAtOnceWithStatusTwo) {
  boost::asio::io_context io;
  service::Service service(
      io, {.recvPort = freeUdpPort(), .recvIP = "127.0.0.1", .broker = "127.0.0.1:abc"},
      {.ownTicks = false});
  // The loop never runs in this test, so the end must come from start() itself.
  const auto end = service.start();
  ASSERT_TRUE(end);
  // Status 2 sets an unusable setting apart from a failed bind, which ends with 1.
  EXPECT_EQ(end->exitStatus, 2);
  EXPECT_EQ(end->line, "no servers defined to connect to");
}

}  // namespace
