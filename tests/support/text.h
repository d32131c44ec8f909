// Reading what a program printed.
#pragma once

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing_support {

// The lines of `text`, without their line breaks; a last line without one counts too.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// How often `needle` stands in `text`, overlaps included.
inline std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A check's problem, or none when it passed: for tables of expected problems.
inline std::optional<std::string> problemOf(const base::Verdict& verdict) {
  if (verdict) return std::nullopt;
  return verdict.error();
}

}  // namespace testing_support
