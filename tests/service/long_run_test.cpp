// The whole service in-process through days of ticks on the test clock: shows of a few hours
// with a stop and a card that fills, the console dark for days between them, the broker
// restarted every eight hours and once down for a day, strangers and garbage now and then.
// On the last day the line limits and the test-alert button's limit must still be exact.
// Seven days by default; DECKWARDEN_SIMULATED_DAYS sets another number (the month soak).

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "in_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kDay = 24 * 3600;

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

// Bytes the heap has handed out and not taken back: growth here is the program's, not the
// allocator's.
long heapInUseKiB() {
  return static_cast<long>(::mallinfo2().uordblks / 1024);
}

// What the allocator holds from the system, in use or not.
long heapHeldKiB() {
  const auto info = ::mallinfo2();
  return static_cast<long>((info.arena + info.hblkhd) / 1024);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int simulatedDays() {
  const char* days = std::getenv("DECKWARDEN_SIMULATED_DAYS");
  return days ? std::max(3, std::atoi(days)) : 7;
}

const char* levelName(base::Level level) {
  switch (level) {
    case base::Level::err:
      return "err";
    case base::Level::warning:
      return "warning";
    case base::Level::notice:
      return "notice";
    case base::Level::info:
      return "info";
    case base::Level::debug:
      return "debug";
  }
  return "?";
}

// What the console does in a second of the script.
enum class Console { dark, recording, stopped, filling };

// Day d's second s. Shows on every third day from 19:00 for three hours, with a 40 s stop an
// hour in and the card getting full in the last half hour; dark otherwise, and from the
// second week on dark for a fortnight: over a million failing checks in a row.
Console consoleAt(std::int64_t day, std::int64_t second) {
  constexpr std::int64_t kShow = 19 * 3600;
  const bool showDay = day % 3 == 0 && (day < 7 || day >= 21);
  if (!showDay || second < kShow || second >= kShow + 3 * 3600) return Console::dark;
  if (second >= kShow + 3600 && second < kShow + 3600 + 40) return Console::stopped;
  if (second >= kShow + 3 * 3600 - 1800) return Console::filling;
  return Console::recording;
}

TEST_F(InProcess, DaysOfShowsDarknessAndBrokerRestartsKeepEveryScheduleExact) {
  // The schedules' arithmetic is the same on every architecture, and a week of ticks under the
  // emulator takes hours; asked for by length, it runs there too.
  if (underEmulation() && !std::getenv("DECKWARDEN_SIMULATED_DAYS"))
    GTEST_SKIP() << "a simulated week under the emulator; DECKWARDEN_SIMULATED_DAYS runs it";
  const int days = simulatedDays();
  const int outageDay = 1;                     // the broker is down from its start to its end
  settings_.statusTopic = "venue/foh/status";  // and with it the test-alert button
  start();
  const auto press = [&] {
    Process pub({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-t",
                 settings_.statusTopic + "/test-alert", "-m", "PRESS"});
    EXPECT_EQ(pub.waitExit(10s), 0) << pub.err();
  };
  // The presses of the last day, by second, and the test alerts and ignored requests each
  // must give: one in ten seconds, to the second.
  struct Presses {
    std::int64_t second;
    int presses;
    std::size_t sent, ignored;
  };
  const std::vector<Presses> pressesLastDay = {{7200, 5, 1, 4}, {7209, 1, 0, 1}, {7210, 1, 1, 0}};
  LoopbackLease stranger;
  UdpSender fromStranger(stranger.address(), recvPort_);

  const std::regex counted("(?:only (\\d+) iterations passed|, (\\d+) iterations passed)");
  std::int64_t failing = 0;            // the test's own count of consecutive failing checks
  std::int64_t sinceAnswer = 1 << 30;  // seconds since the console last answered
  std::int64_t mismatches = 0, wrongAlerts = 0, alerts = 0, reconnectWaits = 0;
  std::int64_t longestFailing = 0;
  double longestReconnect = 0;
  std::map<base::Level, std::uint64_t> byLevel, bytesByLevel;
  std::vector<std::size_t> descriptors;
  std::vector<long> memory, heap, held;
  std::size_t strangerLinesLastDay = 0;
  const auto began = SteadyClock::now();
  auto lastReconnect = began;

  for (std::int64_t day = 0; day < days; ++day) {
    for (std::int64_t second = 0; second < kDay; ++second) {
      const bool lastDay = day == days - 1;
      // The broker: restarted every eight hours, and down for all of one day.
      if (day == outageDay && second == 0) broker_.stop();
      const bool restart = second % (8 * 3600) == 3 * 3600 && day != outageDay;
      const bool outageEnds = day == outageDay + 1 && second == 0;
      if (restart) {
        // The client spaces reconnections after losses close together on its own clock, the
        // real one: restarts that seconds apart would be a broker that keeps failing.
        runUntil([] { return false; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::max(SteadyClock::duration(0), lastReconnect + 10s - SteadyClock::now())));
        broker_.stop();
      }
      if (restart || outageEnds) {
        broker_.start();
        // The connection comes back on the client's own clock, which is the real one.
        const auto waitFrom = SteadyClock::now();
        const std::size_t connectedBefore = countStartingWith("Connected to " + brokerAt());
        EXPECT_TRUE(runUntil(
            [&] { return countStartingWith("Connected to " + brokerAt()) > connectedBefore; }, 30s))
            << "day " << day << " second " << second;
        longestReconnect = std::max(
            longestReconnect, std::chrono::duration<double>(SteadyClock::now() - waitFrom).count());
        ++reconnectWaits;
        lastReconnect = SteadyClock::now();
      }

      for (const Presses& p : lastDay ? pressesLastDay : std::vector<Presses>{}) {
        if (p.second != second) continue;
        for (int n = 0; n < p.presses; ++n) press();
        const auto sent = [&] { return countStartingWith("Sending test alert: "); };
        const auto ignored = [&] { return countStartingWith("Ignored test alert request: "); };
        runUntil([&] { return sent() + ignored() >= static_cast<std::size_t>(p.presses); }, 10s);
        EXPECT_EQ(sent(), p.sent) << "second " << second;
        EXPECT_EQ(ignored(), p.ignored) << "second " << second;
      }

      const Console console = consoleAt(day, second);
      if (console == Console::recording) answer("REC", "STOP");
      if (console == Console::filling) answer("REC", "STOP", 5min);
      if (console == Console::stopped) answer("STOP", "STOP");
      sinceAnswer = console == Console::dark ? sinceAnswer + 1 : 0;
      // Now and then a stranger answers, and the console's address sends garbage.
      if (second % 3600 == 1800) fromStranger.send(stateAnswer(1, "REC"));
      if (second % 7200 == 900) console_.send(std::string("/broken"));
      // On the last day a stranger answers every second for three minutes: named once a minute.
      const bool strangerMinutes = lastDay && second >= 3600 && second < 3600 + 180;
      if (strangerMinutes) fromStranger.send(stateAnswer(1, "REC"));

      clock_.advance(1s);
      const std::vector<std::string> said = tick();
      bool failed = false, alerted = false;
      for (const std::string& line : said) {
        std::smatch m;
        if (std::regex_search(line, m, counted)) {
          failed = true;
          const std::int64_t n = std::stoll(m[1].matched ? m[1].str() : m[2].str());
          if (n != failing + 1 && mismatches++ < 5)
            ADD_FAILURE() << "day " << day << " second " << second << ": " << line << " after "
                          << failing << " failing checks";
        }
        if (line.starts_with("Sending alert: ")) failed = alerted = true;
        if (strangerMinutes && line.starts_with("Ignored OSC answer from " + stranger.address()))
          ++strangerLinesLastDay;
      }
      failing = failed ? failing + 1 : 0;
      longestFailing = std::max(longestFailing, failing);
      alerts += alerted;
      // In the dark, once the console's last answers have expired, the three reasons of a
      // silent console stand: the stopped recording from 15 checks every 60, the unknown
      // slots from 60 every 300.
      if (console == Console::dark && sinceAnswer > 30 && failing >= 60) {
        const bool due = (failing - 15) % 60 == 0 || (failing - 60) % 300 == 0;
        if (due != alerted && wrongAlerts++ < 5)
          ADD_FAILURE() << "day " << day << " second " << second << ": alert " << alerted
                        << " at failing check " << failing;
      }
      for (std::size_t n = 0; n < levels_.size(); ++n) {
        ++byLevel[levels_[n]];
        bytesByLevel[levels_[n]] += lines_[n].size() + 1;
      }
      lines_.clear();
      levels_.clear();
    }
    // At the end of each day, six hours after the last restart and with the console dark.
    descriptors.push_back(openDescriptors());
    memory.push_back(residentKiB());
    heap.push_back(heapInUseKiB());
    held.push_back(heapHeldKiB());
  }
  const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();

  std::cout << "[" << days << " days] " << days * kDay << " ticks in " << took << " s; " << alerts
            << " alerts, at most " << longestFailing
            << " failing checks in a row; the longest wait for a reconnection " << longestReconnect
            << " s of " << reconnectWaits << "\n[" << days << " days] log lines per day:";
  for (const auto& [level, count] : byLevel)
    std::cout << " " << levelName(level) << " " << count / days << " ("
              << bytesByLevel[level] / days << " bytes)";
  std::cout << "\n[" << days << " days] descriptors at the end of each day:";
  for (const std::size_t n : descriptors) std::cout << " " << n;
  std::cout << "; resident KiB by day:";
  for (const long kib : memory) std::cout << " " << kib;
  std::cout << "; heap in use KiB by day:";
  for (const long kib : heap) std::cout << " " << kib;
  std::cout << "; held by the allocator KiB by day:";
  for (const long kib : held) std::cout << " " << kib;
  std::cout << "\n";

  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(wrongAlerts, 0);
  EXPECT_EQ(strangerLinesLastDay, 3u);
  // Flat from the end of the first day after the outage on, once every kind of traffic has
  // been seen.
  EXPECT_EQ(descriptors.back(), descriptors[outageDay + 1]);
  // The heap in use is the service's own memory; what the allocator holds besides, and so
  // the resident size, is printed above.
  EXPECT_LT(heap.back() - heap[outageDay + 1], 64) << "KiB";
}

}  // namespace
