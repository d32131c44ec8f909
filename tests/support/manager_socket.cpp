/*
 * Collects datagrams from a Unix socket. Taking, viewing and waiting all begin with receive(),
 * which moves what the kernel has queued into pending_; only take() empties it. No lock guards
 * pending_, so an object belongs to one thread.
 */
#include "support/manager_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

ManagerSocket::ManagerSocket(const std::string& name) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // In an abstract name every byte counts, so "@ab" adds exactly 3. A path adds one more for its
  // closing NUL, already there from the zeroed address.
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    length += 1;
  }
  EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0)
      << name << ": " << std::strerror(errno);
}

ManagerSocket::~ManagerSocket() {
  ::close(fd_);
}

void ManagerSocket::receive() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // An empty queue ends the loop here; an empty datagram gives 0 and is kept as an empty string.
    if (n < 0) return;
    pending_.emplace_back(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ManagerSocket::take() {
  receive();
  return std::exchange(pending_, {});
}

const std::vector<std::string>& ManagerSocket::pending() {
  receive();
  return pending_;
}

bool ManagerSocket::waitFor(const std::string& datagram, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    receive();
    if (std::find(pending_.begin(), pending_.end(), datagram) != pending_.end()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= left.zero()) return false;
    // The cast above rounds down, so 5.7 ms left polls for 6 rather than waking early.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

std::string uniqueAbstractName() {
  static int counter = 0;
  return "@deckwarden-test-manager-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace testing_support
