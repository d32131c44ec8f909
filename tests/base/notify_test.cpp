/*
 * Drives base::ServiceNotifier against a datagram socket that the test owns and compares the exact
 * messages that arrive. A ManagerSocket bound to a path or an abstract name plays the receiver,
 * and its take() hands over what has come in since the last call. Where the spacing of watchdog
 * messages matters, a ManualClock is advanced by hand. A message can arrive only if the socket
 * exists and has room when it is sent, and the tests of failed sends withhold one or the other.
 */
#include "base/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/manager_socket.h"
#include "support/manual_clock.h"
#include "support/process.h"

using namespace std::chrono_literals;

using testing_support::ManagerSocket;
using testing_support::ManualClock;
using testing_support::uniqueAbstractName;

namespace {

// Sets (or, for nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An empty old_ means that the variable was unset, which is not the same as set to an
    // empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

using Messages = std::vector<std::string>;

// Fills the receive queue of the manager's abstract socket `name` from a socket of its own
// until a send finds it busy, as a manager that has fallen behind leaves it.
void fillQueue(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address begins with a NUL byte. The zeroed sun_path already has it, so the copy
  // starts at the second byte of the name.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  // The length marks the end of an abstract name, which has no terminator. Passing the size of the
  // whole structure would count the trailing zeros as part of the name and reach a different
  // socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int sent = 0;
  // The socket does not block, so a full queue makes sendto return -1 instead of waiting. The cap
  // ends the loop should the queue never fill.
  while (sent < 100000 &&
         ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), length) == 1) {
    ++sent;
  }
  // Saved first, because close may change errno.
  const int error = errno;
  ::close(fd);
  ASSERT_EQ(error, EAGAIN) << "after " << sent << " datagrams";
}

}  // namespace

TEST(ServiceNotifier, SendsOneExactDatagramPerMessageToAPathOrAnAbstractName) {
  testing_support::TempDir dir;
  for (const std::string& name : {dir.file("notify"), uniqueAbstractName()}) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    base::ServiceNotifier notifier({.socket = name, .watchdog = 8s});
    notifier.ready();
    notifier.status("waiting for the MQTT broker at 127.0.0.1:1883");
    notifier.watchdog();
    notifier.ready();  // the manager needs to hear it once
    EXPECT_EQ(manager.take(),
              (Messages{"READY=1", "STATUS=waiting for the MQTT broker at 127.0.0.1:1883",
                        "WATCHDOG=1"}));
  }
}

TEST(ServiceNotifier, TakesItsSettingsFromTheEnvironment) {
  testing_support::TempDir dir;
  const std::string path = dir.file("notify");
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* name;
    // In this and the next two fields, nullptr leaves the variable unset, while "" sets it to an
    // empty value.
    const char* socket;
    const char* usec;
    const char* pid;
    Messages expected;
  };
  const Case cases[] = {
      {"no NOTIFY_SOCKET: nothing at all", nullptr, "8000000", nullptr, {}},
      {"empty NOTIFY_SOCKET", "", "8000000", nullptr, {}},
      {"a relative path is no manager's socket", "notify", "8000000", nullptr, {}},
      {"watchdog without WATCHDOG_PID",
       path.c_str(),
       "8000000",
       nullptr,
       {"READY=1", "WATCHDOG=1"}},
      {"WATCHDOG_PID is this process",
       path.c_str(),
       "8000000",
       self.c_str(),
       {"READY=1", "WATCHDOG=1"}},
      {"WATCHDOG_PID is another process", path.c_str(), "8000000", other.c_str(), {"READY=1"}},
      {"unreadable WATCHDOG_PID", path.c_str(), "8000000", "12x", {"READY=1"}},
      {"no WATCHDOG_USEC", path.c_str(), nullptr, nullptr, {"READY=1"}},
      {"zero WATCHDOG_USEC", path.c_str(), "0", nullptr, {"READY=1"}},
      {"unreadable WATCHDOG_USEC", path.c_str(), "8s", nullptr, {"READY=1"}},
      {"negative WATCHDOG_USEC", path.c_str(), "-8000000", nullptr, {"READY=1"}},
      {"WATCHDOG_USEC beyond 64 bits",
       path.c_str(),
       "99999999999999999999999",
       nullptr,
       {"READY=1", "WATCHDOG=1"}},
      {"WATCHDOG_USEC of one microsecond", path.c_str(), "1", nullptr, {"READY=1", "WATCHDOG=1"}},
  };
  // One socket serves all the cases. Each of them ends with take(), which empties it for the next.
  ManagerSocket manager(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are in place before settingsFromEnvironment() reads them, and they are
    // restored at the end of each pass, so no case sees another's values.
    ScopedEnv socket("NOTIFY_SOCKET", c.socket);
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    base::ServiceNotifier notifier(base::ServiceNotifier::settingsFromEnvironment());
    notifier.ready();
    notifier.watchdog();
    EXPECT_EQ(manager.take(), c.expected);
  }
}

TEST(ServiceNotifier, WatchdogComesEveryQuarterToHalfIntervalWhenCalledEverySecond) {
  const std::chrono::microseconds intervals[] = {2s, 8s, 10500ms, 2min};
  for (const auto interval : intervals) {
    SCOPED_TRACE(std::to_string(interval.count()) + " us");
    ManualClock clock;
    const auto start = clock.now();
    const std::string name = uniqueAbstractName();
    ManagerSocket watched(name);
    base::ServiceNotifier notifier({.socket = name, .watchdog = interval}, clock);
    std::vector<std::chrono::nanoseconds> sentAt;
    // Covers ten intervals at one call a second: 20 calls for 2s, 105 for 10500ms.
    for (int second = 0; second < 10 * interval / 1s; ++second) {
      notifier.watchdog();
      for (const std::string& message : watched.take()) {
        EXPECT_EQ(message, "WATCHDOG=1");
        sentAt.push_back(clock.now() - start);
      }
      clock.advance(1s);
    }
    ASSERT_FALSE(sentAt.empty());
    // The first call sends at once, without waiting for part of an interval to pass.
    EXPECT_EQ(sentAt.front(), 0s);
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
      // Gaps are whole seconds, since the clock moves by 1s. For 2s the range is 0.5s to 1s, so
      // every call has to send; for 10500ms it is 2.625s to 5.25s, so 3, 4 or 5 seconds may pass.
      const auto gap = sentAt[i] - sentAt[i - 1];
      EXPECT_GE(gap, interval / 4) << "at " << sentAt[i].count();
      EXPECT_LE(gap, interval / 2) << "at " << sentAt[i].count();
    }
  }
}

// Intervals too long to turn into nanoseconds, or to add to the clock, must neither make the
// watchdog due on every call nor switch it off.
TEST(ServiceNotifier, AHugeWatchdogIntervalIsClampedWithoutOverflow) {
  // The second value is the smallest count of microseconds that overflows 64-bit nanoseconds. The
  // third is the smallest whose quarter does, as a quarter of a microsecond is 250ns. A thousand
  // years are about 3.2e19ns, beyond the limit of about 9.2e18, though a quarter of them, about
  // 7.9e18, still fits.
  const std::chrono::microseconds intervals[] = {
      std::chrono::microseconds::max(),
      std::chrono::microseconds(std::chrono::nanoseconds::max().count() / 1000 + 1),
      std::chrono::microseconds(std::chrono::nanoseconds::max().count() / 250 + 1),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::years(1000)),
  };
  for (const auto interval : intervals) {
    SCOPED_TRACE(std::to_string(interval.count()) + " us");
    ManualClock clock;
    const std::string name = uniqueAbstractName();
    ManagerSocket manager(name);
    base::ServiceNotifier notifier({.socket = name, .watchdog = interval}, clock);
    notifier.watchdog();
    EXPECT_EQ(manager.take(), Messages{"WATCHDOG=1"});
    for (int second = 0; second < 3600; ++second) {
      clock.advance(1s);
      notifier.watchdog();
    }
    EXPECT_EQ(manager.take(), Messages{}) << "within the first hour";
    // The clock now stands at 25 hours. Together with the silence above, this puts the clamped
    // wait at more than one hour and at most 25.
    clock.advance(24h);
    notifier.watchdog();
    EXPECT_EQ(manager.take(), Messages{"WATCHDOG=1"}) << "a day later";
  }
}

// The manager waits for READY=1 before it counts the service as started: one busy moment at
// start must not lose it for good.
TEST(ServiceNotifier, AReadyThatFoundTheManagerBusyIsSentFirstByTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(base::ServiceNotifier&)> next;
    Messages expected;
  };
  const Case cases[] = {
      {"ready()", [](base::ServiceNotifier& n) { n.ready(); }, {"READY=1"}},
      {"status()",
       [](base::ServiceNotifier& n) { n.status("recording"); },
       {"READY=1", "STATUS=recording"}},
      {"watchdog()", [](base::ServiceNotifier& n) { n.watchdog(); }, {"READY=1", "WATCHDOG=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const std::string name = uniqueAbstractName();
    ManagerSocket manager(name);
    base::ServiceNotifier notifier({.socket = name, .watchdog = 8s}, clock);
    // The queue has to be full before ready() is called, so that its send fails and READY=1 stays
    // owed.
    fillQueue(name);
    notifier.ready();
    // Taking the messages also makes room again, so the send in c.next() can succeed.
    const Messages queued = manager.take();
    // A failed assertion inside fillQueue returns only from fillQueue. This check stops the case
    // if READY=1 did get through, since nothing would then be left to send again.
    ASSERT_EQ(std::count(queued.begin(), queued.end(), "READY=1"), 0) << "the queue was not full";
    c.next(notifier);
    EXPECT_EQ(manager.take(), c.expected);
    notifier.ready();
    EXPECT_EQ(manager.take(), Messages{}) << "READY=1 goes out once";
  }
}

TEST(ServiceNotifier, StatusGoesOutOnlyWhenItChangesAndAsOneAssignment) {
  const std::string name = uniqueAbstractName();
  ManagerSocket manager(name);
  base::ServiceNotifier notifier({.socket = name});
  // Control characters are removed before the text is compared with the last one sent: the fifth
  // text becomes "twolinesand a bell", so the sixth sends nothing. A line break left in would
  // start a second assignment in the datagram. Only the latest text counts, so "slot 1 REC" goes
  // out again after "slot 1 STOP".
  for (const char* text : {"slot 1 REC", "slot 1 REC", "slot 1 STOP", "slot 1 REC",
                           "two\nlines\r\tand\x7f a\x01 bell", "twolinesand a bell", ""}) {
    notifier.status(text);
  }
  EXPECT_EQ(manager.take(),
            (Messages{"STATUS=slot 1 REC", "STATUS=slot 1 STOP", "STATUS=slot 1 REC",
                      "STATUS=twolinesand a bell", "STATUS="}));
  notifier.watchdog();  // no watchdog was asked for
  EXPECT_EQ(manager.take(), Messages{});
}

TEST(ServiceNotifier, WhatCouldNotBeSentIsSentOnTheNextCall) {
  testing_support::TempDir dir;
  const std::string path = dir.file("notify");
  ManualClock clock;
  base::ServiceNotifier notifier({.socket = path, .watchdog = 8s}, clock);
  notifier.ready();  // nobody listens yet: silently lost
  notifier.status("starting");
  notifier.watchdog();
  ManagerSocket manager(path);
  // The text is the same and the clock has not moved. Had the failed sends been recorded as done,
  // status() would see no change and watchdog() would not be due.
  notifier.ready();
  notifier.status("starting");
  notifier.watchdog();
  EXPECT_EQ(manager.take(), (Messages{"READY=1", "STATUS=starting", "WATCHDOG=1"}));
}
