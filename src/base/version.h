// The project's version, as the build names it.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kVersion = DECKWARDEN_VERSION;

}  // namespace base
