// What decoded packets hold in memory, for the receiver's bounds.
#pragma once

#include <cstddef>
#include <vector>

#include "osc/types.h"

namespace osc {

// The memory a decoded packet holds, heap blocks included: what the receiver counts against
// its bounds, since a datagram of tiny messages decodes to several times its own size.
std::size_t heldBytes(const Message& message);
std::size_t heldBytes(const Bundle& bundle);
// The heap blocks of a list of messages: the list's own and those of each message.
std::size_t heldBytes(const std::vector<Message>& messages);

// The messages in a bundle and in every bundle inside it.
std::size_t messageCount(const Bundle& bundle);

}  // namespace osc
