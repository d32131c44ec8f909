// The real binary's log on a terminal that does not keep up: a terminal reports room for a
// write and then may take only a few bytes of it, so the log must never wait on one. The
// service manager's watchdog, fed by every tick, shows the tick's pace from outside.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"
#include "support/tick_watch.h"
#include "support/udp_sender.h"

namespace {

using namespace testing_support;
using namespace testing_support::osc_wire;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A pseudo-terminal: the service writes to its terminal end, the test reads the other.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    // Its settings as a login's terminal has them: output processed, a newline made CR LF.
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    closeTerminal();
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && terminal_ >= 0; }
  int master() const { return master_; }
  int terminal() const { return terminal_; }
  void closeTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
};

struct ReaderCase {
  const char* name;
  int bytesPerSecond;  // 0: never read
};

// Output flooded with lines from the console's address, on a terminal that nobody reads and
// on one read at 1000 bytes a second: the ticks keep their one-second grid, and the service
// runs on. The terminal's own settings are not changed for the others who share it.
TEST(TerminalLog, TicksKeepTheirGridWhateverTheTerminalTakes) {
  for (const ReaderCase c : {ReaderCase{"never read", 0}, ReaderCase{"1000 bytes/s", 1000}}) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
    const int flagsBefore = ::fcntl(pty.terminal(), F_GETFL);
    LoopbackLease console;
    Mosquitto broker;
    TickWatch ticks;
    const int recvPort = freeUdpPort();
    Process::Options options = ticks.environment();
    options.stdoutFd = pty.terminal();
    Process service(Service::args(console.address(), recvPort, broker.port(), {}), options);

    std::atomic<bool> running = true;
    std::atomic<std::size_t> read = 0;
    std::thread reader([&] {
      if (c.bytesPerSecond == 0) return;
      char byte[10];
      // Ten bytes every 10 ms.
      for (auto next = SteadyClock::now(); running; next += 10ms) {
        std::this_thread::sleep_until(next);
        const ssize_t n = ::read(pty.master(), byte, c.bytesPerSecond / 100);
        if (n > 0) read += static_cast<std::size_t>(n);
      }
    });
    std::thread flooder([&] {
      const std::string tail(600, 'x');
      UdpSender from(console.address(), recvPort);
      while (running) {
        from.send(message("/unknown/" + tail, ","));
        from.send(std::string("/broken"));
        std::this_thread::sleep_for(2ms);
      }
    });
    ticks.watchFor(12s);
    running = false;
    flooder.join();
    reader.join();
    EXPECT_TRUE(service.running()) << service.err();
    std::cout << "[terminal, " << c.name << "] " << ticks.count() << " ticks in 12 s, longest gap "
              << ticks.longestGap() << " s, " << read << " bytes read\n";
    EXPECT_GE(ticks.count(), 11u);
    EXPECT_LT(ticks.longestGap(), 2.5);
    if (c.bytesPerSecond > 0) {
      EXPECT_GT(read, 5000u);
    }
    EXPECT_EQ(::fcntl(pty.terminal(), F_GETFL), flagsBefore);
    service.kill();
  }
}

}  // namespace
