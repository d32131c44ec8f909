// Port numbers written in addresses: the one rule for what counts as one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// A port written as decimal digits (leading zeros allowed) whose value lies from 0 to 65535;
// nullopt for anything else, the empty text and signs included.
inline std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace base
