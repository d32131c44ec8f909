// Child processes, ports and loopback addresses for tests that start real peers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// A started program whose standard output and standard error go to files that the test can
// read while it runs. The destructor kills it and its process group (SIGKILL) and reaps it,
// also when the test fails; and it dies with the thread that started it, so that a test
// binary that is killed or crashes leaves nothing behind either. Start it on the thread that
// runs the test, which lives as long as the test needs it. A program of this build tree
// (deckwarden, wingsim, the bench tools) starts under targetEmulator(), so tests name it as
// it is.
class Process {
 public:
  struct Options {
    // Added to (or replacing) the test's own, of which a program of this build tree gets no
    // DECKWARDEN_ variable: those are the service's settings.
    std::map<std::string, std::string> environment;
    std::vector<std::string> unsetEnvironment;
    bool pipeStdin = false;  // keep a pipe to its standard input open (see writeStdin)
    // Standard output goes to this descriptor (the test keeps and closes its own copy) in
    // place of the file that out() reads.
    int stdoutFd = -1;
    int stderrFd = -1;  // the same for standard error
  };

  Process(std::vector<std::string> argv, Options options);
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // everything written to standard output so far
  std::string err() const;  // everything written to standard error so far
  // The files out() and err() read, for a copy that does not go through memory.
  std::string outFile() const { return dir_ + "/stdout"; }
  std::string errFile() const { return dir_ + "/stderr"; }
  void writeStdin(const std::string& text);

  // Waits until `predicate(out())` holds; false on time-out.
  bool waitForOut(const std::function<bool(const std::string&)>& predicate,
                  std::chrono::milliseconds timeout) const;
  bool waitForOutText(const std::string& text, std::chrono::milliseconds timeout) const;

  // Waits for the process to end and returns its exit status (128 + N for signal N), or
  // nullopt if it is still running at the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  void kill();  // SIGKILL and reap

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

// What starts a program built for the target: the user-mode emulator and its arguments in a
// cross build (the CMAKE_CROSSCOMPILING_EMULATOR that CTest puts before the test executables),
// nothing in a native build.
const std::vector<std::string>& targetEmulator();
// True in a cross build: the tests themselves run under the emulator, and so does every
// program of the build that they start.
bool underEmulation();

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// A numeric field of /proc/PID/status (VmRSS and VmHWM in KiB, Threads); nullopt once the
// process is gone.
std::optional<long> procStatus(pid_t pid, const std::string& field);

// A temporary folder removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port free for TCP and UDP, reserved for this test process alone (outside the ephemeral
// range, so no outgoing socket takes it).
int freeTcpPort();
int freeUdpPort();

// Waits until something accepts TCP connections on host:port.
bool waitForTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Waits until something accepts stream connections on the Unix-domain socket at path.
bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout);

// One loopback address (127.0.0.2 ... 127.0.0.254) held for this test alone until the lease
// dies, so that tests in parallel processes can each run a console on the fixed port 2223.
class LoopbackLease {
 public:
  LoopbackLease();
  ~LoopbackLease();
  LoopbackLease(const LoopbackLease&) = delete;
  LoopbackLease& operator=(const LoopbackLease&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int lockFd_ = -1;
};

// Polls `predicate` every 10 ms until it holds; false on time-out.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// Waits until the standard output of `p` has not grown for `quiet`: for the service, ticks
// that pass and print nothing. False when it still grows at `timeout`.
bool waitForQuiet(const Process& p, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds timeout);

}  // namespace testing_support
