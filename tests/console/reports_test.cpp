// The lines the console side says when it cannot see the console, and their pace.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/send_failures.h"
#include "console/silence.h"
#include "console/strangers.h"
#include "support/manual_clock.h"

using namespace console;

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using testing_support::ManualClock;
using Lines = std::vector<std::string>;

udp::endpoint from(const std::string& address, unsigned short port) {
  return {make_address(address), port};
}

std::string named(const std::string& sender) {
  return "Ignored OSC answer from " + sender + ": not the WING at 10.0.0.5";
}

TEST(Strangers, EachAddressIsNamedFirstThenOnceAMinute) {
  ManualClock clock;
  Strangers strangers("10.0.0.5", clock);
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 2223)), Lines{named("10.0.0.9:2223")});
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 2223)), Lines{});
  // Another port of the same address is the same sender.
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 40000)), Lines{});
  // Another address has its own minute; IPv6 in brackets.
  EXPECT_EQ(strangers.ignored(from("fd00::9", 2223)), Lines{named("[fd00::9]:2223")});
  clock.advance(60s - 1ns);
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 2223)), Lines{});
  clock.advance(1ns);
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 2224)), Lines{named("10.0.0.9:2224")});
  EXPECT_EQ(strangers.ignored(from("10.0.0.9", 2223)), Lines{});
  EXPECT_EQ(strangers.ignored(from("fd00::9", 1)), Lines{named("[fd00::9]:1")});
}

// A crowd of senders neither grows the memory nor floods the log: past the remembered number,
// newcomers within the minute are counted, and the count goes out with the next line.
TEST(Strangers, ACrowdIsCountedNotNamedOneByOne) {
  ManualClock clock;
  Strangers strangers("10.0.0.5", clock);
  const auto address = [](std::size_t i) { return "10.1.0." + std::to_string(i + 1); };
  for (std::size_t i = 0; i < Strangers::kRemembered; ++i) {
    EXPECT_EQ(strangers.ignored(from(address(i), 9)).size(), 1u) << i;
    clock.advance(1s);
  }
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(strangers.ignored(from("10.2.0." + std::to_string(i + 1), 9)), Lines{}) << i;
  }
  // The first one named is forgotten once its minute is over, and a newcomer takes its place.
  clock.advance(60s - Strangers::kRemembered * 1s);
  EXPECT_EQ(strangers.ignored(from("10.3.0.1", 9)),
            (Lines{"Ignored 50 more OSC answers from senders too many to name: not the WING at "
                   "10.0.0.5",
                   named("10.3.0.1:9")}));
  // The second one named is still remembered: its minute is not yet over.
  EXPECT_EQ(strangers.ignored(from(address(1), 9)), Lines{});
  clock.advance(1s);
  EXPECT_EQ(strangers.ignored(from(address(1), 9)), Lines{named(address(1) + ":9")});
}

// Their pace is base::Trouble's (tests/base/trouble_test.cpp).
TEST(SendFailures, TheLinesNameTheHostAndTheError) {
  const std::error_code unreachable = std::make_error_code(std::errc::network_unreachable);
  EXPECT_EQ(sendFailureLine("wing.invalid", unreachable),
            "Cannot send requests to the WING at wing.invalid: " + unreachable.message());
  EXPECT_EQ(sendingAgainLine("wing.invalid"), "Requests to the WING at wing.invalid go out again");
}

TEST(SilenceWatch, SaysWhenAConsoleThatAnsweredFallsSilentAndWhenItAnswersAgain) {
  const std::string silent =
      "No answer from the WING at 192.168.1.50 for 10s: its card slots count as unknown";
  const std::string again = "The WING at 192.168.1.50 answers again";
  struct Step {
    bool answering;
    std::optional<std::string> line;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"silent from start", {{false, {}}, {false, {}}}},
      {"first answer is no news", {{false, {}}, {true, {}}, {true, {}}}},
      {"dark and back",
       {{true, {}}, {false, silent}, {false, {}}, {true, again}, {true, {}}, {false, silent}}},
  };
  for (const auto& c : cases) {
    SilenceWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(watchSilence(watch, c.steps[i].answering, "192.168.1.50"), c.steps[i].line)
          << c.name << ", step " << i;
    }
  }
}

}  // namespace
