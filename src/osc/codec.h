// OSC 1.0 wire form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "osc/types.h"

namespace osc {

std::vector<std::uint8_t> encodeMessage(const Message& message);
std::vector<std::uint8_t> encodeBundle(const Bundle& bundle);

// The datagram's first byte is neither "/" nor "#": it is no OSC packet at all.
struct NotAPacket {};

// The datagram claims to be a packet but is not a well-formed one; `reason` says why.
struct DecodeError {
  std::string reason;
};

using DecodeResult = std::variant<Packet, NotAPacket, DecodeError>;

DecodeResult decodePacket(std::span<const std::uint8_t> datagram);

// The memory a decoded packet holds, heap blocks included: what the receiver counts against
// its bounds, since a datagram of tiny messages decodes to several times its own size.
std::size_t heldBytes(const Message& message);
std::size_t heldBytes(const Bundle& bundle);
// The heap blocks of a list of messages: the list's own and those of each message.
std::size_t heldBytes(const std::vector<Message>& messages);

// The messages in a bundle and in every bundle inside it.
std::size_t messageCount(const Bundle& bundle);

// How long a bundle with this time tag waits when dispatched at wall-clock time `now`:
// zero for the tags 0 and 1 ("immediately") and for moments already past.
std::chrono::nanoseconds timeTagDelay(TimeTag tag, std::chrono::system_clock::time_point now);

TimeTag timeTagFromTime(std::chrono::system_clock::time_point t);

}  // namespace osc
