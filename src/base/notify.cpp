#include "base/notify.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace base {
namespace {

// Far beyond any interval a service manager sets, and far from overflowing the clock.
constexpr std::chrono::microseconds kLongestWatchdog = std::chrono::hours(24);

// A whole unsigned decimal, or nothing.
template <typename Int>
std::optional<Int> parseDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  Int value{};
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || stop != end || value < 0) return std::nullopt;
  return value;
}

// WATCHDOG_USEC as a count of microseconds: beyond what 64 bits hold it saturates, since the
// manager then asks for a watchdog far longer than anything the service runs; a sign or any
// other character leaves the watchdog off.
std::optional<std::chrono::microseconds> parseMicroseconds(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::chrono::microseconds::max();
  if (error != std::errc{}) return std::nullopt;
  const auto most = static_cast<std::uint64_t>(std::chrono::microseconds::max().count());
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(value, most)));
}

// Control characters (a line break above all) would end the STATUS= assignment early and
// start another one in the same datagram.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out.push_back(c);
  }
  return out;
}

}  // namespace

ServiceNotifier::Settings ServiceNotifier::settingsFromEnvironment() {
  Settings settings;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) settings.socket = socket;
  // An unreadable interval or process id leaves the watchdog off rather than guessing.
  settings.watchdog =
      parseMicroseconds(std::getenv("WATCHDOG_USEC")).value_or(settings.watchdog.zero());
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    settings.watchdogPid = parseDecimal<pid_t>(pid).value_or(0);
  }
  return settings;
}

ServiceNotifier::ServiceNotifier(const Settings& settings, Clock& clock) : clock_(clock) {
  const std::string& name = settings.socket;
  // A path or an abstract name ("@" stands for the leading NUL byte); anything else, or a
  // name too long for the address, means there is no manager to tell.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return;
  const bool abstract = name[0] == '@';
  if (name.size() + (abstract ? 0 : 1) > sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name.data(), name.size());
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (abstract) {
    address_.sun_path[0] = '\0';  // abstract: the length counts only the name's bytes
  } else {
    addressLength_ += 1;  // a path: with its terminating NUL
  }
  // Opened once for the life of the process, so that a message never fails for want of a
  // descriptor and costs one system call; not inherited by anything the process starts;
  // non-blocking, so that a busy manager can never stall the tick.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  const bool ours = !settings.watchdogPid || *settings.watchdogPid == ::getpid();
  if (ours && settings.watchdog > settings.watchdog.zero()) {
    // Clamped before it becomes nanoseconds, which overflow beyond about 292 years, and
    // before it meets the clock. Sending more often than asked is harmless,
    // so a day stands for anything longer; a few microseconds still give a nonzero period.
    const auto interval = std::chrono::nanoseconds(std::min(settings.watchdog, kLongestWatchdog));
    watchdogPeriod_ = interval / 4;
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::sendOwedReady() {
  if (ready_ == Ready::owed && send("READY=1")) ready_ = Ready::sent;
}

bool ServiceNotifier::send(std::string_view message) {
  if (fd_ < 0) return false;
  // One datagram per message; a failure is silent, the next call tries again.
  const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  return n == static_cast<ssize_t>(message.size());
}

void ServiceNotifier::ready() {
  if (ready_ == Ready::notAsked) ready_ = Ready::owed;
  sendOwedReady();
}

void ServiceNotifier::status(std::string_view text) {
  if (fd_ < 0) return;
  sendOwedReady();
  std::string clean = printable(text);
  if (lastStatus_ == clean) return;
  if (send("STATUS=" + clean)) lastStatus_ = std::move(clean);
}

void ServiceNotifier::watchdog() {
  if (fd_ < 0) return;
  sendOwedReady();
  if (watchdogPeriod_ == watchdogPeriod_.zero()) return;
  // Every quarter of the interval: called once a second, the gap stays under half of it,
  // so one late tick or one lost datagram never costs a restart.
  const auto now = clock_.now();
  if (lastWatchdog_ && now - *lastWatchdog_ < watchdogPeriod_) return;
  if (send("WATCHDOG=1")) lastWatchdog_ = now;
}

}  // namespace base
