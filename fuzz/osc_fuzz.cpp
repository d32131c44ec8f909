// Feeds arbitrary datagrams to the OSC decoder and every decoded message to the printed form
// and the reply handler, as the receiver does with whatever arrives on the receive port.
// Beyond not crashing, a decoded packet must survive a second trip: encoding it and decoding
// the bytes again gives a packet that encodes to the very same bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "console/console.h"
#include "console/lines.h"
#include "osc/osc.h"

namespace {

console::Status table;
// The handler's lines go nowhere: only what it does with the table and the limits matters.
console::InputLines lines(base::steadyClock(), [](std::string_view) {});

void handle(const osc::Message& message) {
  (void)osc::formatMessage(message);
  console::handleReply(table, message, lines);
}

void handle(const osc::Bundle& bundle) {
  // A fixed "now", so that a run replays the same way.
  (void)osc::timeTagDelay(bundle.timeTag, std::chrono::system_clock::time_point{});
  for (const osc::Message& message : bundle.messages) handle(message);
  for (const osc::Bundle& inner : bundle.bundles) handle(inner);
}

std::vector<std::uint8_t> encode(const osc::Packet& packet) {
  if (const auto* message = std::get_if<osc::Message>(&packet)) return osc::encodeMessage(*message);
  return osc::encodeBundle(std::get<osc::Bundle>(packet));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const osc::DecodeResult result = osc::decodePacket(std::span<const std::uint8_t>(data, size));
  const auto* packet = std::get_if<osc::Packet>(&result);
  if (packet == nullptr) return 0;
  std::visit([](const auto& decoded) { handle(decoded); }, *packet);

  // Compared as bytes rather than as values, so that NaN arguments compare equal.
  const std::vector<std::uint8_t> once = encode(*packet);
  const osc::DecodeResult again = osc::decodePacket(once);
  const auto* repacket = std::get_if<osc::Packet>(&again);
  if (repacket == nullptr || encode(*repacket) != once) std::abort();
  return 0;
}
