// The service's log on standard output, written by its one loop without ever holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/line_sink.h"

namespace base {

// A line that the output cannot take at once waits, in order, within this many bytes; past
// them whole lines are dropped until the waiting ones have gone out, and then one line says
// how many.
constexpr std::size_t kLogWaitingBound = 64 * 1024;

// Writes whole lines to one file descriptor without blocking: on a socket (the journal's
// stream) each send is told not to wait; on a pipe a write follows only a poll that found
// room, and takes at most what a pipe takes whole; on a regular file it writes as is. Any
// other output (a terminal above all, which may report room and then take only a few bytes)
// is written through a file description of the service's own, opened anew with O_NONBLOCK,
// so that a write takes what fits and returns. The shared description's flags stay as they
// are, since a terminal or a shell's pipe is shared with other processes. A write that fails
// (the reader is gone, the disk is full) drops whole lines, which the drop line counts; a
// line cut by a failure waits to be finished, and the service goes on. SIGPIPE must be
// ignored for a pipe.
class LogOutput {
 public:
  // `levels`: every line starts with its syslog level as "<N>", for the journal.
  LogOutput(boost::asio::any_io_executor executor, int fd, bool levels);
  // Standard output, with levels exactly when it is the journal's stream.
  explicit LogOutput(boost::asio::any_io_executor executor);
  // One last go, waiting at most a moment, for what still waits.
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // `text` may hold inner line breaks; each of its lines gets the prefix.
  void print(std::string_view text, Level level = Level::info);
  LineSink sink();

  std::size_t waitingBytes() const { return waiting_.size() - sent_; }

 private:
  enum class Outcome { allOut, waiting, failed };
  Outcome writeSome();
  Outcome flush();
  void retryLater();
  void append(std::string_view text, Level level);
  void dropAfterFailure(int error);

  const int ownFd_;  // -1 unless a description of our own was opened
  const int fd_;     // what is written to
  const bool levels_;
  const bool socket_;
  std::string waiting_;   // whole lines, line breaks included, maybe the rest of a cut one first
  std::size_t sent_ = 0;  // bytes of waiting_ already written
  bool cut_ = false;      // waiting_ starts inside a line that has partly gone out
  std::uint64_t dropped_ = 0;
  int dropError_ = 0;  // the last write error that dropped lines, until the drop line is out
  // The drop line while it is the first in waiting_ and not wholly written: its length and
  // its count, which go back into dropped_ if it is lost itself.
  std::size_t dropLineBytes_ = 0;
  std::uint64_t dropLineCount_ = 0;
  int dropLineError_ = 0;
  boost::asio::steady_timer retry_;
  bool retrying_ = false;
  int retryStep_ = 0;
};

// A description of the service's own for `fd`, opened anew through /proc/self/fd with
// O_NONBLOCK, where `fd` is neither a socket, a pipe nor a regular file; -1 where it is, or
// where it cannot be opened.
int ownNonBlockingDescription(int fd);

// True when JOURNAL_STREAM ("device:inode" in decimal, as the service manager sets it) names
// the file that `fd` is open on.
bool isJournalStream(int fd, const char* journalStream);

}  // namespace base
