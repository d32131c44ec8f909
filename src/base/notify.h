// Tells the service manager that the service is ready, what it is doing, and that its loop
// still turns (the notification protocol of systemd's Type=notify units).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "base/clock.h"

namespace base {

class ServiceNotifier {
 public:
  struct Settings {
    std::string socket;                     // NOTIFY_SOCKET: a path, "@name", or empty
    std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC; zero means no watchdog
    std::optional<pid_t> watchdogPid;       // WATCHDOG_PID; the watchdog is ours only if
                                            // unset or equal to getpid()
  };

  // The settings as the service manager hands them over in the environment.
  static Settings settingsFromEnvironment();

  // All a notifier needs: the settings (default ones make a notifier that does nothing) and
  // the clock that paces the watchdog, which must outlive it. Opens its socket here.
  explicit ServiceNotifier(const Settings& settings, Clock& clock = steadyClock());
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1, once. When it cannot go out (the manager's queue is full, say), it is owed,
  // and every later call of ready(), status() or watchdog() sends it first until it does.
  void ready();
  void status(std::string_view text);  // STATUS=text; sent only when text changed
  // WATCHDOG=1 when due: every quarter of WATCHDOG_USEC, taken as a day when longer; cheap
  // to call every tick.
  void watchdog();

 private:
  enum class Ready { notAsked, owed, sent };

  bool send(std::string_view message);  // false when it did not go out
  void sendOwedReady();

  Clock& clock_;
  int fd_ = -1;  // -1: nobody listens, every call does nothing
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::chrono::nanoseconds watchdogPeriod_{0};  // a quarter of WATCHDOG_USEC; zero: none
  std::optional<Clock::time_point> lastWatchdog_;
  std::optional<std::string> lastStatus_;
  Ready ready_ = Ready::notAsked;
};

}  // namespace base
