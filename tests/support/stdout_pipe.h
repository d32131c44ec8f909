// Standard output redirected into a pipe that is drained as it fills, so that writers never
// block on it.
#pragma once

#include <string>

#include <unistd.h>

#include "support/drained_pipe.h"

namespace testing_support {

class StdoutPipe {
 public:
  StdoutPipe() : saved_(::dup(STDOUT_FILENO)) {
    ::dup2(pipe_.writeEnd(), STDOUT_FILENO);
    pipe_.closeWrite();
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
    }
    return pipe_.finish();
  }

 private:
  DrainedPipe pipe_;
  int saved_;
};

}  // namespace testing_support
