// Topic names a client may publish to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

// Why `topic` cannot name what a PUBLISH goes to, in a few lower-case words, or nullopt
// when it can: empty, a wildcard, a NUL, not UTF-8, or longer than a packet can carry.
std::optional<std::string> topicNameError(std::string_view topic);

}  // namespace mqtt
