// A test binary killed in the middle of a test leaves none of the processes it started.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;

// The processes that lose their parent come to this one, which reaps them, for as long as it
// lives: the one place where their end can be seen (a zombie under PID 1 may never go).
// A user-mode emulator may not pass the request on; the orphans then go to PID 1, and only
// their absence from the process table can be seen.
class Subreaper {
 public:
  Subreaper() : active_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool active() const { return active_; }
  // Reaps `pid` once it has ended; its status (128 + N for signal N), or nullopt if it lives.
  std::optional<int> reaped(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  // Ends `pid` if it lives on as a child of this process, which it is once its parent died.
  void end(pid_t pid) {
    const auto [state, parent] = stateOf(pid);
    if (state.empty() || parent != ::getpid()) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The state letter and parent of `pid` in the process table; an empty state once it is gone.
  static std::pair<std::string, pid_t> stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const auto close = fields.rfind(')');
    if (close == std::string::npos) return {"", 0};
    std::istringstream rest(fields.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return {state, parent};
  }

 private:
  bool active_;
};

TEST(Orphans, ATestKilledInTheMiddleLeavesNoneOfItsProcesses) {
  Subreaper reaper;
  Process test({START_PEERS_BIN});
  ASSERT_TRUE(test.waitForOutText("\n", 30s)) << test.out() << test.err();
  std::istringstream words(test.out());
  std::string label;
  std::vector<pid_t> pids;
  words >> label;
  for (pid_t pid; words >> pid;) pids.push_back(pid);
  ASSERT_EQ(label, "pids") << test.out();
  ASSERT_EQ(pids.size(), 4u) << test.out();

  test.signal(SIGKILL);  // the test alone: no destructor runs, nothing is signalled in turn
  ASSERT_EQ(test.waitExit(5s), 128 + SIGKILL);
  for (pid_t pid : pids) {
    if (reaper.active()) {
      std::optional<int> status;
      EXPECT_TRUE(eventually([&] { return (status = reaper.reaped(pid)).has_value(); }, 5s))
          << "process " << pid << " lives on";
      EXPECT_EQ(status, 128 + SIGKILL) << "process " << pid;
      if (!status) reaper.end(pid);
    } else {
      EXPECT_TRUE(eventually(
          [&] {
            const std::string state = Subreaper::stateOf(pid).first;
            return state.empty() || state == "Z";
          },
          5s))
          << "process " << pid << " lives on";
    }
  }
}

}  // namespace
