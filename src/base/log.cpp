#include "base/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace base {
namespace {

void writeWhole(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void printLine(std::string_view text) {
  writeWhole(STDOUT_FILENO, text);
}
void printErrorLine(std::string_view text) {
  writeWhole(STDERR_FILENO, text);
}

}  // namespace base
