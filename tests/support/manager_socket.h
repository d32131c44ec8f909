// A stand-in for the service manager's notification socket, for tests of what the service
// tells it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// A datagram socket bound to a path or, for a name that starts with "@", to that abstract
// name (exactly its bytes, no trailing NULs), as NOTIFY_SOCKET names it. Datagrams are kept
// whole, one string each, in the order they arrived.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name);
  ~ManagerSocket();
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  // Every datagram received and not yet taken; a datagram is queued by the time its sendto
  // returns, so this sees everything sent before the call.
  std::vector<std::string> take();
  // Waits until a datagram equal to `datagram` is among those not yet taken.
  bool waitFor(const std::string& datagram, std::chrono::milliseconds timeout);
  // The datagrams not yet taken, for failure messages.
  const std::vector<std::string>& pending();

 private:
  void receive();

  int fd_ = -1;
  std::vector<std::string> pending_;
};

// An abstract socket name that no other test process uses.
std::string uniqueAbstractName();

}  // namespace testing_support
