#include "base/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The service's one loop is the only writer, so a line that a pipe takes in parts is still
// followed by nobody else's.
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

void appendHexByte(std::string& out, unsigned value) {
  out += "\\x";
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
}

void appendCodePoint(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

// Characters that may reorder or break what a viewer shows of the line.
bool isLayoutControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The length of the escape escapeForLog wrote at `at`, where a backslash always starts one.
std::size_t escapeLength(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 1;
  switch (text[at + 1]) {
    case '\\':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'x':
      return 4;
    case 'u':
      return 6;
    default:
      return 1;
  }
}

}  // namespace

void printLine(std::string_view text) {
  writeWhole(STDOUT_FILENO, text);
}
void printErrorLine(std::string_view text) {
  writeWhole(STDERR_FILENO, text);
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = decodeUtf8(text);
    if (sequence.length == 0) {
      appendHexByte(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = sequence.codePoint;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendHexByte(out, static_cast<unsigned>(c));
    } else if (isLayoutControl(c)) {
      appendCodePoint(out, c);
    } else {
      out.append(text.substr(0, sequence.length));
    }
    text.remove_prefix(sequence.length);
  }
  return out;
}

std::string cutForLog(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Not inside a UTF-8 sequence: back to its lead byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Not inside an escape. Read from the start, since only there is it certain where escapes
  // begin: in \\n (an escaped backslash, then "n") the second backslash starts none.
  for (std::size_t at = 0; at < cut;) {
    const std::size_t length = text[at] == '\\' ? escapeLength(text, at) : 1;
    if (at + length > cut) {
      cut = at;
      break;
    }
    at += length;
  }
  const std::size_t leftOut = text.size() - cut;
  text.resize(cut);
  return text + "... (" + std::to_string(leftOut) + " more bytes)";
}

}  // namespace base
