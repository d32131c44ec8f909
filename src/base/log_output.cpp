#include "base/log_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A pipe with room for one more page takes a write of up to PIPE_BUF bytes whole.
constexpr std::size_t kChunk = PIPE_BUF;
// After a look that found no room, the next comes a little later each time, up to this. Each
// new line looks as well, so a reader that is back is found at once when the service talks;
// the timer is for the lines that wait, and costs a stuck log half a wake-up a second.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{2000};
constexpr int kLongestRetryStep = 8;  // 10 ms doubled eight times passes 2 s
// How long the last go at the end may wait for a reader.
constexpr std::chrono::milliseconds kLastGo{1000};

bool isSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::size_t countLines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits up to `timeout` for room; true when a write may go ahead (also when it will fail).
bool room(int fd, int timeoutMs) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long device = std::strtoull(journalStream, &end, 10);
  if (errno != 0 || end == journalStream || *end != ':') return false;
  const char* inodeText = end + 1;
  const unsigned long long inode = std::strtoull(inodeText, &end, 10);
  if (errno != 0 || end == inodeText || *end != '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

int ownNonBlockingDescription(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // A pipe and a socket are written safely as they are; a regular file never waits, and a
  // description of its own would write at an offset of its own, over what others write.
  if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)) return -1;
  const int sharedFlags = ::fcntl(fd, F_GETFL);
  if (sharedFlags < 0) return -1;
  int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (sharedFlags & O_APPEND) flags |= O_APPEND;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own;
  do {
    own = ::open(path.c_str(), flags);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return -1;
  // The same file, not another one of that name made since.
  struct stat ownSt {};
  if (::fstat(own, &ownSt) != 0 || ownSt.st_dev != st.st_dev || ownSt.st_ino != st.st_ino ||
      ownSt.st_rdev != st.st_rdev) {
    ::close(own);
    return -1;
  }
  return own;
}

LogOutput::LogOutput(boost::asio::any_io_executor executor, int fd, bool levels)
    : ownFd_(ownNonBlockingDescription(fd)),
      fd_(ownFd_ >= 0 ? ownFd_ : fd),
      levels_(levels),
      socket_(isSocket(fd)),
      retry_(std::move(executor)) {}

LogOutput::LogOutput(boost::asio::any_io_executor executor)
    : LogOutput(std::move(executor), STDOUT_FILENO,
                isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {}

LogOutput::~LogOutput() {
  // poll(2) waits in real time, so the real clock bounds the last go, whatever clock the
  // service's schedules follow.
  base::Clock& clock = base::steadyClock();
  const auto until = clock.now() + kLastGo;
  for (;;) {
    if (flush() == Outcome::failed || waitingBytes() == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
    if (left <= 0ms || !room(fd_, static_cast<int>(left.count()))) break;
  }
  if (ownFd_ >= 0) ::close(ownFd_);
}

LineSink LogOutput::sink() {
  return [this](Level level, std::string_view line) { print(line, level); };
}

void LogOutput::append(std::string_view text, Level level) {
  const std::string prefix = levels_ ? "<" + std::to_string(static_cast<int>(level)) + ">" : "";
  waiting_ += prefix;
  for (char c : text) {
    waiting_.push_back(c);
    if (c == '\n') waiting_ += prefix;
  }
  waiting_.push_back('\n');
}

void LogOutput::print(std::string_view text, Level level) {
  // Lines that came while others were dropped wait for the line that tells of those.
  if (dropped_ > 0) flush();
  std::size_t size = text.size() + 1;
  const std::size_t lines =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (levels_) size += lines * 3;
  if (dropped_ > 0 || waitingBytes() + size > kLogWaitingBound) {
    dropped_ += lines;
    retryLater();
    return;
  }
  append(text, level);
  flush();
}

LogOutput::Outcome LogOutput::flush() {
  for (;;) {
    const Outcome outcome = writeSome();
    if (outcome != Outcome::allOut) {
      // After a failure the drop line waits for the next print or the retry.
      retryLater();
      return outcome;
    }
    if (dropped_ == 0) return outcome;
    dropLineCount_ = dropped_;
    dropLineError_ = dropError_;
    const std::string why = dropError_ == 0 ? "standard output was not being read"
                                            : "writing to standard output failed (" +
                                                  std::string(std::strerror(dropError_)) + ")";
    append("Dropped " + std::to_string(dropped_) + " log lines: " + why, Level::warning);
    dropLineBytes_ = waiting_.size();
    dropped_ = 0;
    dropError_ = 0;
  }
}

void LogOutput::dropAfterFailure(int error) {
  // A line already partly written is finished later with its newline; the rest go whole.
  std::size_t from = sent_;
  const bool insideALine = sent_ > 0 ? waiting_[sent_ - 1] != '\n' : cut_;
  if (insideALine) {
    const auto lineEnd = waiting_.find('\n', sent_);
    from = lineEnd == std::string::npos ? waiting_.size() : lineEnd + 1;
  }
  std::uint64_t lost = countLines(std::string_view(waiting_).substr(from));
  // The drop line lost before any of it went out tells its count again next time.
  if (dropLineBytes_ > 0 && from == 0 && lost > 0) {
    --lost;
    dropped_ += dropLineCount_;
    if (dropError_ == 0) dropError_ = dropLineError_;
    dropLineBytes_ = 0;
  }
  dropped_ += lost;
  if (lost > 0) dropError_ = error;
  waiting_.resize(from);
}

LogOutput::Outcome LogOutput::writeSome() {
  Outcome outcome = Outcome::waiting;
  while (sent_ < waiting_.size()) {
    const char* data = waiting_.data() + sent_;
    std::size_t length = waiting_.size() - sent_;
    ssize_t n;
    if (socket_) {
      n = ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (length > kChunk) {
        // Whole lines where they fit, so that a chunk never ends inside one needlessly.
        const void* lastBreak = ::memrchr(data, '\n', kChunk);
        length = lastBreak ? static_cast<const char*>(lastBreak) - data + 1 : kChunk;
      }
      // Our own description does not block; only the shared one needs a look first.
      if (ownFd_ < 0 && !room(fd_, 0)) break;
      n = ::write(fd_, data, length);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The reader is gone or the output broke: these lines are lost, the next ones may not be.
      dropAfterFailure(errno);
      outcome = Outcome::failed;
      break;
    }
    if (n == 0) break;
    sent_ += static_cast<std::size_t>(n);
    retryStep_ = 0;
  }
  if (outcome != Outcome::failed && sent_ == waiting_.size()) outcome = Outcome::allOut;
  if (sent_ > 0) cut_ = waiting_[sent_ - 1] != '\n';
  dropLineBytes_ = dropLineBytes_ > sent_ ? dropLineBytes_ - sent_ : 0;
  if (sent_ == waiting_.size()) {
    waiting_.clear();
  } else {
    waiting_.erase(0, sent_);
  }
  sent_ = 0;
  return outcome;
}

void LogOutput::retryLater() {
  if (retrying_) return;
  retrying_ = true;
  const auto delay =
      std::min<std::chrono::milliseconds>(kFirstRetry * (1 << retryStep_), kLongestRetry);
  retryStep_ = std::min(retryStep_ + 1, kLongestRetryStep);
  retry_.expires_after(delay);
  retry_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // the output is being destroyed
    retrying_ = false;
    flush();
  });
}

}  // namespace base
