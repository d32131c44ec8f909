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
// stream) each send is told not to wait; on anything else (a pipe, a terminal, a file) a
// write follows only a poll that found room, and takes at most what a pipe takes whole. The
// descriptor's own flags stay as they are, since a terminal or a shell's pipe is shared with
// other processes. A write that fails (the reader is gone) drops its lines, and the service
// goes on; SIGPIPE must be ignored for a pipe.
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
  enum class Outcome { allOut, waiting };
  Outcome writeSome();
  void flush();
  void retryLater();
  void append(std::string_view text, Level level);

  const int fd_;
  const bool levels_;
  const bool socket_;
  std::string waiting_;   // whole lines, line breaks included
  std::size_t sent_ = 0;  // bytes of waiting_ already written
  std::uint64_t dropped_ = 0;
  boost::asio::steady_timer retry_;
  bool retrying_ = false;
  int retryStep_ = 0;
};

// True when JOURNAL_STREAM ("device:inode" in decimal, as the service manager sets it) names
// the file that `fd` is open on.
bool isJournalStream(int fd, const char* journalStream);

}  // namespace base
