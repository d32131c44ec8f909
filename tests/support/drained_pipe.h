// A pipe whose read end is drained on a thread of its own, as a log collector would, so that
// writers never block on it. Header-only and free of the test framework, for the benchmarks
// too.
#pragma once

#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

class DrainedPipe {
 public:
  // `keep`: what is read is kept for finish(); otherwise it is let go.
  explicit DrainedPipe(bool keep = true) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    read_ = ends[0];
    write_ = ends[1];
    reader_ = std::thread([this, keep] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) {
        if (keep) text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~DrainedPipe() { finish(); }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;

  int writeEnd() const { return write_; }
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Closes this write end and waits for the reader to see the end, which comes once every
  // other copy of the write end is closed too; then all that was read.
  const std::string& finish() {
    closeWrite();
    if (reader_.joinable()) {
      reader_.join();
      ::close(read_);
      read_ = -1;
    }
    return text_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
