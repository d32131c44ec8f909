// Topic names a client may publish to.
#pragma once

#include <string_view>

#include "base/result.h"

namespace mqtt {

// Passes when `topic` can name what a PUBLISH goes to; else says why, in a few lower-case
// words: empty, a wildcard, a NUL, not UTF-8, or longer than a packet can carry.
base::Verdict checkTopicName(std::string_view topic);

}  // namespace mqtt
