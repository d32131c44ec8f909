// A TCP listener that the kernel answers, for addresses that take connections and do nothing
// more with them.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testing_support {

class TcpListener {
 public:
  enum class Peers {
    waiting,      // left in the backlog: connected, and never read or closed
    closedAtOnce  // taken and closed, as by another service that holds an old address now
  };
  // On address:port; port 0 takes a free one.
  TcpListener(const std::string& address, int port, Peers peers);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace testing_support
