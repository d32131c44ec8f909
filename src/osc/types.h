// OSC 1.0 packets as values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace osc {

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// 64-bit NTP time: seconds since 1900 in the upper half, the fraction in the lower.
struct TimeTag {
  std::uint64_t value = 0;
  bool operator==(const TimeTag&) const = default;
};

struct Nil {
  bool operator==(const Nil&) const = default;
};

// One argument per OSC 1.0 type tag: i f s b h d t T/F N.
using Argument =
    std::variant<std::int32_t, float, std::string, Blob, std::int64_t, double, TimeTag, bool, Nil>;

struct Message {
  std::string address;
  std::vector<Argument> arguments;
  bool operator==(const Message&) const = default;
};

// A bundle keeps the messages and the bundles directly inside it in two lists, each in
// datagram order.
struct Bundle {
  TimeTag timeTag;
  std::vector<Message> messages;
  std::vector<Bundle> bundles;
  bool operator==(const Bundle&) const = default;
};

using Packet = std::variant<Message, Bundle>;

}  // namespace osc
