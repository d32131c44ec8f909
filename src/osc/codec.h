// OSC 1.0 wire form.
#pragma once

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

}  // namespace osc
