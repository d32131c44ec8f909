// Standard output redirected into a pipe, read on a thread of its own so that writers never
// block on a full pipe.
#pragma once

#include <string>
#include <thread>

#include <unistd.h>

namespace testing_support {

class StdoutPipe {
 public:
  StdoutPipe() {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    read_ = ends[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
    });
  }
  ~StdoutPipe() { text(); }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  // Ends the capture and returns everything written meanwhile.
  const std::string& text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_);
    }
    return text_;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
