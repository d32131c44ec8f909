/*
 * Gives a test its own network and a small DNS responder on it. The namespaces come first, then
 * files mounted over the system's, then the servers. Each server has one thread that receives
 * queries, records them and queues replies by due time, so a slow A answer does not hold up the
 * AAAA one. Only the stop flag and the list of queries change under two threads; the first is
 * atomic, the second is guarded by the mutex.
 */
#include "name_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it right after the failure, before another call can overwrite it.
std::string lastError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Network byte order, high byte first: 0x01 0x02 gives 258. The caller makes sure that two bytes
// are there.
std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

struct Question {
  std::string name;  // lower case, without the final dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // where the question ends in the query
};

// Walks the length-prefixed labels behind the 12-byte header. For "foo.io" the lengths stand at 12
// and 16 and the final zero at 19, so the type is at 20 and the question ends at 24.
std::optional<Question> readQuestion(const std::vector<std::uint8_t>& query) {
  if (query.size() < 12 || read16(&query[4]) != 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t length = query[at];
    // Labels have at most 63 bytes; larger values include compression pointers, which are not
    // followed. The second test leaves at least one byte after the label for the next length.
    if (length > 63 || at + 1 + length >= query.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    // Lower case makes the lookup independent of the query's spelling, so the keys of the name map
    // must be lower case too.
    for (std::size_t n = 0; n < length; ++n)
      q.name += static_cast<char>(std::tolower(query[at + 1 + n]));
    at += 1 + length;
  }
  // Five bytes must remain: the final zero, the type and the class. The class is not looked at.
  if (at + 5 > query.size()) return std::nullopt;
  q.type = read16(&query[at + 1]);
  q.end = at + 5;
  return q;
}

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

}  // namespace

std::string enterNamespacesOfOurOwn() {
  if (::geteuid() != 0) return "needs root, for namespaces of its own";
  // This moves the calling thread only, and later threads inherit from it, so call it before
  // starting any.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return lastError("unshare");
  // The new namespace starts with copies of mounts that may still propagate; without this, later
  // mounts could show up outside.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return lastError("private mounts");
  // The socket is only a handle for the interface requests below. Loopback starts out down in a
  // new network namespace.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lastError("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    problem = lastError("loopback flags");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = lastError("loopback up");
  }
  ::close(fd);
  return problem;
}

std::string mountOver(const std::string& file, const std::string& target) {
  // What an earlier test of this process mounted there may be gone: off with it first. The
  // mounts are private to our namespace, so nobody else sees any of this.
  while (::umount2(target.c_str(), MNT_DETACH) == 0) {
  }
  // A bind mount holds the file itself, not its name: writing into `file` later shows at `target`,
  // replacing it by a rename does not.
  if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return lastError("mount over " + target);
  return {};
}

NameServer::NameServer(std::string address, std::map<std::string, NameAnswer> names, bool silent)
    : address_(std::move(address)), names_(std::move(names)), silent_(silent) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    throw std::runtime_error(lastError("name server on " + address_));
  // Started last, on a bound socket: a query sent as soon as the constructor returns waits there
  // until the thread reads it.
  thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
  // The order matters: the thread uses the socket until it has been joined. Replies still waiting
  // are dropped.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> NameServer::queries() const {
  // Returns a copy made under the lock, as the serving thread may be appending.
  std::lock_guard guard(mutex_);
  return queries_;
}

void NameServer::serve() {
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> reply;
    sockaddr_storage to;
    socklen_t toLength;
  };
  std::vector<Due> due;
  while (!stop_) {
    const auto now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      ::sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
               it->toLength);
      it = due.erase(it);
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The short wait bounds both how late a due reply leaves and how long the destructor waits for
    // the thread.
    if (::poll(&p, 1, 5) <= 0) continue;
    std::vector<std::uint8_t> query(1500);
    Due next{};
    next.toLength = sizeof next.to;
    const ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&next.to), &next.toLength);
    if (n <= 0) continue;
    query.resize(static_cast<std::size_t>(n));
    const auto q = readQuestion(query);
    if (!q) continue;
    {
      // Recorded before the silent check, so a silent server still shows what it was asked.
      std::lock_guard guard(mutex_);
      queries_.push_back(q->name + " " +
                         (q->type == kTypeA      ? std::string("A")
                          : q->type == kTypeAAAA ? std::string("AAAA")
                                                 : std::to_string(q->type)));
    }
    if (silent_) continue;
    const auto known = names_.find(q->name);
    std::vector<std::uint8_t>& reply = next.reply;
    // Copies the header and question only. Whatever followed, such as an EDNS record, is cut off,
    // which is why the other counts are zeroed below.
    reply.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q->end));
    // A reply to a recursive query: the ID and RD kept, QR and RA set.
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
    // 3 is NXDOMAIN. A known name without records of the type asked for gets 0 and an empty answer
    // instead.
    reply[3] = static_cast<std::uint8_t>(0x80 | (known == names_.end() ? 3 : 0));
    reply[4] = 0, reply[5] = 1;  // one question
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    std::uint16_t count = 0;
    std::chrono::milliseconds delay{0};
    if (known != names_.end()) {
      const NameAnswer& answer = known->second;
      const bool v4 = q->type == kTypeA;
      const bool v6 = q->type == kTypeAAAA;
      delay = v4 ? answer.v4Delay : v6 ? answer.v6Delay : delay;
      for (const std::string& address : v4   ? answer.v4
                                        : v6 ? answer.v6
                                             : std::vector<std::string>{}) {
        std::uint8_t bytes[16];
        // An address that does not parse for its family is left out and not counted.
        if (::inet_pton(v4 ? AF_INET : AF_INET6, address.c_str(), bytes) != 1) continue;
        const std::uint16_t length = v4 ? 4 : 16;
        // A compression pointer: the two top bits mark it, and the rest, 12, is the offset of the
        // name just after the header.
        append16(reply, 0xC00C);  // the question's name
        append16(reply, q->type);
        append16(reply, 1);                       // IN
        append16(reply, 0), append16(reply, 60);  // TTL
        append16(reply, length);
        reply.insert(reply.end(), bytes, bytes + length);
        ++count;
      }
    }
    // Filled in last, when the number of records written is known.
    reply[6] = static_cast<std::uint8_t>(count >> 8);
    reply[7] = static_cast<std::uint8_t>(count);
    next.at = Clock::now() + delay;
    due.push_back(std::move(next));
  }
}

}  // namespace testing_support
