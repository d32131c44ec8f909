// Where the client reads its environment variables (the proxy settings), so that tests can
// give their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mqtt {

// Reads an environment variable; tests substitute their own.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

}  // namespace mqtt
