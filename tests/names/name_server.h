// A network of the test's own, and name servers on it that answer as slowly as the test says.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Moves this process into a network namespace and a mount namespace of its own, with the
// loopback interface up: every address of 127.0.0.0/8 and ::1 is ours alone, and files
// mounted over /etc are seen by this process and its children only. Empty when that worked,
// or why not (not root, no such namespaces here).
std::string enterNamespacesOfOurOwn();

// Mounts `file` over `target` in the mount namespace entered above; empty, or why not.
std::string mountOver(const std::string& file, const std::string& target);

// What a name server answers for one name.
struct NameAnswer {
  std::vector<std::string> v4, v6;       // the A and AAAA records
  std::chrono::milliseconds v4Delay{0};  // how long each answer waits
  std::chrono::milliseconds v6Delay{0};
};

// A name server on UDP port 53 of `address`, on a thread of its own. A name it does not know
// gets NXDOMAIN; one that `silent` is set for gets no answer at all.
class NameServer {
 public:
  NameServer(std::string address, std::map<std::string, NameAnswer> names, bool silent = false);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  const std::string& address() const { return address_; }
  // The queries that came, as "NAME TYPE" (TYPE is A, AAAA or a number), repeats included.
  std::vector<std::string> queries() const;

 private:
  void serve();

  const std::string address_;
  const std::map<std::string, NameAnswer> names_;
  const bool silent_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace testing_support
