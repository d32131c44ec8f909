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

#include "service/service.h"
#include "support/manual_clock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/udp_sender.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;

// Drives a service::Service inside the test process and checks the lines it prints and the
// messages a real broker passes on. In the fixture's scenarios answer() sends datagrams from the
// leased console address and waits until the service's table shows them handled, then tick() runs
// one evaluation and returns what it printed. The service has no timer of its own here, so tick
// counts are exact, while network waits run on real time in runUntil().
const std::string kNotRecordingText =
    "No backup recording is running. Please check the WING immediately!";
const std::string kNotRecordingAlert =
    R"({"level":"error","msg":"No backup recording is running. Please check the WING immediately!","component":"audio/backuprecorder"})";

std::string stateAnswer(int slot, const std::string& state) {
  return message("/cards/wlive/" + std::to_string(slot) + "/$stat/state", ",s", padded(state));
}

// Two hours left on the card, in milliseconds as the console sends them.
std::string plentyLeftAnswer(int slot) {
  const float milliseconds = 7.2e6f;
  std::uint32_t bits;
  // The argument goes on the wire as the float's bit pattern, so the bits are copied; a cast would
  // convert the number instead.
  std::memcpy(&bits, &milliseconds, sizeof bits);
  return message("/cards/wlive/" + std::to_string(slot) + "/$stat/sdfree", ",sif",
                 padded("") + int32(0) + int32(bits));
}

// Tests may change settings_ before they call start(), which hands them to the service.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override { settings_.broker = "127.0.0.1:" + std::to_string(broker_.port()); }

  // Starts the service and runs the loop until it watches the console.
  void start() {
    service_ = std::make_unique<service::Service>(
        io_, settings_,
        service::Surroundings{
            .clock = &clock_,
            .print = [this](std::string_view line) { lines_.emplace_back(line); },
            .notifier = nullptr,
            .ownTicks = false,
        });
    // An empty result means the service started; a value would say why it ended.
    ASSERT_FALSE(service_->start());
    runUntil([&] { return service_->watching(); }, 10s);
    ASSERT_TRUE(service_->watching());
  }

  // Runs the loop until `done` holds or `timeout` has passed.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The deadline uses the real clock, because sockets and the broker do not follow clock_.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.run_for(5ms);
    }
    return true;
  }

  // The console answers the last poll: both slots' states, received and handled.
  void answer(const std::string& state1, const std::string& state2) {
    // No tick runs while this waits, so the poll number stays put: after three ticks it is 3, and
    // all four marks must reach 3. Returning earlier would let the next tick evaluate old answers.
    const std::uint64_t polls = service_->table().Polls;
    console_.send(stateAnswer(1, state1));
    console_.send(stateAnswer(2, state2));
    console_.send(plentyLeftAnswer(1));
    console_.send(plentyLeftAnswer(2));
    ASSERT_TRUE(runUntil(
        [&] {
          const auto& slots = service_->table().WLiveSlots;
          return slots[0].StateAnswered == polls && slots[1].StateAnswered == polls &&
                 slots[0].RemainingAnswered == polls && slots[1].RemainingAnswered == polls;
        },
        5s));
  }

  // One tick, and what it handed over run to its end (a publish written, or failed).
  std::vector<std::string> tick() {
    // An index, not an iterator, marks the start, since lines_ may reallocate as it grows. Lines
    // printed between ticks, such as during answer(), are left out of the result.
    const std::size_t before = lines_.size();
    service_->tick();
    io_.run_for(20ms);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(before), lines_.end()};
  }

  // Looks for the whole line among everything printed since the service was created, not just in
  // the last tick.
  bool printed(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // The order of the members matters: settings_ and console_ are initialised from lease_ and
  // recvPort_, and service_ is destroyed before the lines, loop and clock it was given.
  LoopbackLease lease_;
  Mosquitto broker_;
  int recvPort_ = freeUdpPort();
  service::Settings settings_{
      .wingHost = lease_.address(), .recvPort = recvPort_, .recvIP = "127.0.0.1"};
  ManualClock clock_;
  boost::asio::io_context io_;
  std::vector<std::string> lines_;
  std::unique_ptr<service::Service> service_;
  UdpSender console_{lease_.address(), recvPort_};
};

TEST_F(InProcess, StoppedRecordingsAlertOnTheFifteenthTickAndTheAlertReachesTheBroker) {
  // Subscribed before the service starts, so the alert cannot go out before anyone listens.
  Subscriber alerts(broker_.port(), settings_.topic);
  start();
  for (int n = 1; n <= 15; ++n) {
    SCOPED_TRACE(n);
    answer("STOP", "STOP");
    const auto said = tick();
    if (n < 15) {
      // Comparing the whole vector also proves that the tick printed nothing else.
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
  // One poll per tick, fifteen in all.
  EXPECT_EQ(service_->table().Polls, 15u);
}

TEST_F(InProcess, AConsoleGoneDarkIsSilentTenPollsAfterItsLastAnswerAndWelcomedBack) {
  start();
  int silentAt = 0, alertAt = 0;
  for (int n = 1; n <= 40; ++n) {
    // Answers for the first three polls, then darkness until the 35th.
    if (n <= 4 || n >= 36) answer("REC", "STOP");
    for (const std::string& line : tick()) {
      if (line.starts_with("No answer from the WING at " + lease_.address() + " for 10s")) {
        // Still zero here, so the silence is reported once and not on every dark tick.
        EXPECT_EQ(silentAt, 0);
        silentAt = n;
      }
      if (line.starts_with("Sending alert: ")) alertAt = n;
    }
  }
  // Polled last by tick 3; its answers count until ten more polls have gone out.
  EXPECT_EQ(silentAt, 14);
  // Tick 14 is the first failing check, so the fifteenth is tick 14 + 14 = 28. A later alert would
  // overwrite the value, so this also shows that none followed.
  EXPECT_EQ(alertAt, 28);
  EXPECT_TRUE(printed("The WING at " + lease_.address() + " answers again"));
}

TEST_F(InProcess, AnAlertDueWhileTheBrokerIsDownIsPrintedAndTheNextOneDelivered) {
  settings_.statusTopic = "deckwarden/status";
  start();
  Subscriber status(broker_.port(), settings_.statusTopic);
  broker_.stop();
  for (int n = 1; n <= 15; ++n) {
    answer("STOP", "STOP");
    tick();
  }
  // The failed publish may be reported after the tick that caused it, so the loop keeps running
  // until the line appears.
  ASSERT_TRUE(runUntil(
      [&] { return printed("Error sending MQTT alert:  not connected to the broker"); }, 5s))
      << testing::PrintToString(lines_);

  broker_.start();
  Subscriber statusAgain(broker_.port(), settings_.statusTopic);
  Subscriber alerts(broker_.port(), settings_.topic);
  // Reconnecting runs on real time; ticks go on meanwhile, faster than once a second.
  int n = 15;
  // Each check of the condition runs a full tick, so n keeps the service's count of failing
  // checks. A status message at the new subscriber is taken as the sign of reconnection.
  ASSERT_TRUE(runUntil(
      [&] {
        answer("STOP", "STOP");
        tick();
        ++n;
        return !statusAgain.messages().empty();
      },
      60s));
  // The alert repeats 60 checks after the first, at 15 + 60 = 75. If the connection came back
  // later, that repeat would already have been lost.
  ASSERT_LT(n, 75) << "reconnected too late for the repeat";
  // Runs the ticks still missing: a reconnection at n = 40 leaves 35, the last of which is due to
  // alert.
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
  answer("REC", "STOP");
  tick();
  // Nothing has changed since the tick before, so this one must publish no status.
  tick();
  ASSERT_TRUE(status.waitForMessages(2, 5s));
  const auto messages = status.messages();
  // The exact size catches a status repeated on an unchanged tick, in the silent spell or after
  // the answer.
  ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
  EXPECT_EQ(messages[0].find(R"("console":"silent")") != std::string::npos, true) << messages[0];
  EXPECT_EQ(messages[1].find(R"("console":"answering")") != std::string::npos, true) << messages[1];
  EXPECT_NE(messages[1].find(R"("state":"REC")"), std::string::npos) << messages[1];
}

TEST_F(InProcess, AReceiveAddressThatCannotBeBoundEndsTheService) {
  // A plain socket takes the receive port first, so the service's own bind must fail.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(recvPort_));
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Built by hand because start() of the fixture waits for the service to watch the console, which
  // cannot happen here.
  service_ = std::make_unique<service::Service>(
      io_, settings_,
      service::Surroundings{.clock = &clock_,
                            .print = [this](std::string_view line) { lines_.emplace_back(line); },
                            .ownTicks = false});
  // The start itself succeeds; the failed bind shows in ended() only once the loop has run.
  ASSERT_FALSE(service_->start());
  EXPECT_TRUE(runUntil([&] { return service_->ended().has_value(); }, 10s));
  ::close(blocker);
  ASSERT_TRUE(service_->ended());
  EXPECT_EQ(service_->ended()->exitStatus, 1);
  EXPECT_EQ(service_->ended()->line, "Cannot listen for OSC messages on 127.0.0.1:" +
                                         std::to_string(recvPort_) + ": Address already in use");
}

// The port "abc" is not a number, so start() returns the end itself, without the loop ever
// running. The exit status is 2 here, against 1 for the receive address that was taken.
TEST(ServiceStart, ABrokerAddressThatCannotBeParsedEndsItAtOnceWithStatusTwo) {
  boost::asio::io_context io;
  service::Service service(io, {.broker = "127.0.0.1:abc"}, {.ownTicks = false});
  const auto end = service.start();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitStatus, 2);
  EXPECT_EQ(end->line, "no servers defined to connect to");
}

}  // namespace
