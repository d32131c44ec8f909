#include "support/process.h"
#include "support/target.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

extern char** environ;

namespace testing_support {

namespace {

std::string makeTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "deckwarden-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const std::vector<std::string>& targetEmulator() {
  static const std::vector<std::string> words(target::emulator.begin(), target::emulator.end());
  return words;
}

bool underEmulation() {
  return !targetEmulator().empty();
}

Process::Process(std::vector<std::string> argv, Options options) : dir_(makeTempDir()) {
  const bool ofThisBuild = !argv.empty() && argv[0].starts_with(target::buildTree);
  if (ofThisBuild) argv.insert(argv.begin(), targetEmulator().begin(), targetEmulator().end());
  int stdinPipe[2] = {-1, -1};
  if (options.pipeStdin && ::pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The service takes every DECKWARDEN_ variable for a setting and refuses one of no option;
  // those of the test's own run (DECKWARDEN_SIMULATED_DAYS, a setting left in a shell) are not
  // the test's settings.
  if (ofThisBuild) {
    std::erase_if(env, [](const auto& entry) { return entry.first.starts_with("DECKWARDEN_"); });
  }
  for (const auto& name : options.unsetEnvironment) env.erase(name);
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string outPath = dir_ + "/stdout";
  const std::string errPath = dir_ + "/stderr";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Its own group, so that ~Process ends whatever it starts in turn; and it dies with the
    // test, so that a test killed or crashed leaves nothing behind. The signal comes when the
    // thread that forked ends, not the process: tests start their children on the thread that
    // runs the test. A test that died before the call was made is already gone. What the
    // child starts in turn gets no such signal: ~Process ends it through the group, and after
    // a killed test socat's children for each connection end with their connections.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    int in = options.pipeStdin ? stdinPipe[0] : ::open("/dev/null", O_RDONLY);
    int out = options.stdoutFd >= 0 ? options.stdoutFd
                                    : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options.stderrFd >= 0 ? options.stderrFd
                                    : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of the test goes with it: a socket the child held would outlive its
    // closing in the test (a broker would never see the service's connection end). Where
    // the call is missing (an emulator), the child keeps them, as before.
    ::close_range(3, ~0U, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (options.pipeStdin) {
    ::close(stdinPipe[0]);
    stdinFd_ = stdinPipe[1];
  }
}

Process::~Process() {
  kill();
  if (stdinFd_ >= 0) ::close(stdinFd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Process::out() const {
  return readFile(dir_ + "/stdout");
}
std::string Process::err() const {
  return readFile(dir_ + "/stderr");
}

void Process::writeStdin(const std::string& text) {
  if (stdinFd_ < 0) return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(stdinFd_, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool Process::waitForOut(const std::function<bool(const std::string&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  return eventually([&] { return predicate(out()); }, timeout);
}

bool Process::waitForOutText(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForOut([&](const std::string& o) { return o.find(text) != std::string::npos; },
                    timeout);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::running() {
  return !waitExit(0ms).has_value();
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);  // its whole process group
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = decodeStatus(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<long> procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

bool bindable(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Ports come from below the kernel's ephemeral range, so that no outgoing socket of a test
// (the service sends eight datagrams a second from fresh sockets) can take one between its
// choice and its use; a lock file per port keeps parallel test processes apart. The lock is
// held for the life of the test process.
int leasePort() {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  const auto dir = std::filesystem::temp_directory_path() / "deckwarden-test-leases";
  std::filesystem::create_directories(dir);
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  constexpr int first = 20000, count = 12000;
  for (int attempt = 0; attempt < count; ++attempt) {
    const int port = first + static_cast<int>(next++ % count);
    const std::string path = (dir / ("port-" + std::to_string(port))).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;  // fd stays open
    ::close(fd);
  }
  throw std::runtime_error("no free port");
}

}  // namespace

int freeTcpPort() {
  return leasePort();
}
int freeUdpPort() {
  return leasePort();
}

bool waitForTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return eventually(
      [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

LoopbackLease::LoopbackLease() {
  const auto dir = std::filesystem::temp_directory_path() / "deckwarden-test-leases";
  std::filesystem::create_directories(dir);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    for (int last = 2; last < 255; ++last) {
      std::string address = "127.0.0." + std::to_string(last);
      std::string path = (dir / address).string();
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        address_ = address;
        lockFd_ = fd;
        return;
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no free loopback address");
}

LoopbackLease::~LoopbackLease() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing releases the lock
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool waitForQuiet(const Process& p, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds timeout) {
  std::size_t size = p.out().size();
  auto since = std::chrono::steady_clock::now();
  return eventually(
      [&] {
        const std::size_t now = p.out().size();
        if (now != size) {
          size = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      timeout);
}

}  // namespace testing_support
