/*
 * Reads the process environment through std::getenv, keeping an unset variable (nullopt) apart
 * from an empty one.
 */
#include "mqtt/environment.h"

#include <cstdlib>

namespace mqtt {

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace mqtt
