// A stand-in for the service manager's notification socket, for tests of what the service
// tells it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A datagram socket bound to a path or, for a name that starts with "@", to that abstract
// name (exactly its bytes, no trailing NULs), as NOTIFY_SOCKET names it.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name);
  ~ManagerSocket();
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  // Every datagram received since the last call, in order; a datagram is queued by the time
  // its sendto returns.
  std::vector<std::string> take();
  // Takes datagrams as they come until one satisfies `predicate` (true) or the time-out
  // passes (false); everything taken is appended to `seen`.
  bool waitFor(const std::function<bool(const std::string&)>& predicate,
               std::chrono::milliseconds timeout, std::vector<std::string>& seen);

 private:
  int fd_ = -1;
};

// An abstract socket name that no other test process uses.
std::string uniqueAbstractName();

}  // namespace testing_support
