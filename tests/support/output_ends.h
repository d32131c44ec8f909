// Where a program's log goes, at its smallest: a pipe of one page, or a stream socket with
// small buffers, as the journal's is. The test's end is read only when the test says so.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

class OutputEnds {
 public:
  enum class Kind { pipe, socket };
  explicit OutputEnds(Kind kind = Kind::pipe);
  ~OutputEnds();
  OutputEnds(const OutputEnds&) = delete;
  OutputEnds& operator=(const OutputEnds&) = delete;

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeRead();
  void closeWrite();

  // Reads for `duration`, or until `until` holds of all that was read so far.
  void readFor(std::chrono::steady_clock::duration duration,
               const std::function<bool(const std::string&)>& until = {});
  // Reads until every copy of the write end is closed.
  void readAll();
  // All that was read.
  const std::string& text() const { return text_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

}  // namespace testing_support
