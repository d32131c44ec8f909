/*
 * Makes a connected pair of descriptors with little buffering, so that a writer soon fills it
 * unless the test drains it; both read methods append to the same text_.
 */
#include "support/output_ends.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

OutputEnds::OutputEnds(Kind kind) {
  int fds[2] = {-1, -1};
  if (kind == Kind::socket) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  } else {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  read_ = fds[0];
  write_ = fds[1];
}

OutputEnds::~OutputEnds() {
  closeRead();
  closeWrite();
}

void OutputEnds::closeRead() {
  if (read_ >= 0) ::close(read_);
  // The -1 keeps the destructor from closing a number that may since belong to another descriptor.
  read_ = -1;
}

void OutputEnds::closeWrite() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

void OutputEnds::readFor(std::chrono::steady_clock::duration duration,
                         const std::function<bool(const std::string&)>& until) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // `until` sees text from earlier calls too, so it can hold before anything is read.
  while (std::chrono::steady_clock::now() < end && !(until && until(text_))) {
    pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
    // Waits in 20 ms slices, so a silent writer delays the deadline check by little.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) break;
    text_.append(buffer, n);
  }
}

void OutputEnds::readAll() {
  char buffer[65536];
  // Blocks while a write end is open, this object's included: call closeWrite() first.
  for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
}

}  // namespace testing_support
