#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

// Appends the digits of v / 10^prec after the point, without trailing zeros, and
// returns v / 10^prec.
std::uint64_t appendFraction(std::string& reversed, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) reversed.push_back(digit);
    v /= 10;
  }
  if (print) reversed.push_back('.');
  return v;
}

void appendInteger(std::string& reversed, std::uint64_t v) {
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  std::string reversed;  // built from the last character backwards
  constexpr std::uint64_t second = 1'000'000'000;
  if (u < second) {
    if (u < 1'000) {
      reversed = "sn";
      appendInteger(reversed, u);
    } else if (u < 1'000'000) {
      reversed = "s\xb5\xc2";  // "µs" reversed byte-wise
      appendInteger(reversed, appendFraction(reversed, u, 3));
    } else {
      reversed = "sm";
      appendInteger(reversed, appendFraction(reversed, u, 6));
    }
  } else {
    reversed = "s";
    u = appendFraction(reversed, u, 9);
    appendInteger(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed.push_back('m');
      appendInteger(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed.push_back('h');
        appendInteger(reversed, u);
      }
    }
  }
  if (negative) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace base
