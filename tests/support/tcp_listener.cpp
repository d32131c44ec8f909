#include "support/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace testing_support {

TcpListener::TcpListener(const std::string& address, int port, Peers peers)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  socklen_t length = sizeof at;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), length), 0) << address << ":" << port;
  EXPECT_EQ(::listen(fd_, 8), 0);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
  port_ = ntohs(at.sin_port);
  if (peers == Peers::waiting) return;
  thread_ = std::thread([this] {
    while (!stop_) {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer >= 0)
        ::close(peer);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

TcpListener::~TcpListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

}  // namespace testing_support
