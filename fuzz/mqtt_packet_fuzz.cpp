// Feeds arbitrary bytes from a broker to the MQTT packet reader, in pieces, and every packet it
// cuts to the CONNACK check and the PUBLISH and SUBACK decoders, as a connection does with
// whatever arrives. Beyond not crashing: the packets and the final verdict do not depend on how
// the bytes were cut into reads, no packet exceeds the bound, a decoded packet holds no more
// than its bytes, and once the reader waits for more it holds no more than the one packet in
// progress.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include "mqtt/packets.h"

namespace {

struct Outcome {
  std::vector<mqtt::Packet> packets;
  std::error_code error;  // none: the reader waits for more
};

void require(bool condition) {
  if (!condition) std::abort();
}

Outcome cut(std::span<const std::uint8_t> data, std::size_t piece, std::size_t bound) {
  mqtt::PacketReader reader(bound);
  Outcome outcome;
  for (std::size_t at = 0; at < data.size() && !outcome.error; at += piece) {
    reader.feed(data.subspan(at, std::min(piece, data.size() - at)));
    for (;;) {
      auto next = reader.next();
      if (!next) {
        outcome.error = next.error();
        break;
      }
      if (!*next) {
        // The start of one packet: a header byte, four length bytes, less than a body.
        require(reader.buffered() < 1 + 4 + bound);
        break;
      }
      mqtt::Packet& packet = **next;
      require(packet.body.size() <= bound);
      (void)mqtt::checkConnack(packet);
      // A decoded PUBLISH or SUBACK holds only what the packet held.
      if (const auto publish = mqtt::decodePublish(packet))
        require(publish->topic.size() + publish->payload.size() + 2 <= packet.body.size());
      if (const auto suback = mqtt::decodeSuback(packet))
        require(suback->returnCodes.size() + 2 == packet.body.size());
      outcome.packets.push_back(std::move(packet));
    }
  }
  return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.packets.size() != b.packets.size()) return false;
  for (std::size_t i = 0; i < a.packets.size(); ++i) {
    if (a.packets[i].header != b.packets[i].header || a.packets[i].body != b.packets[i].body)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the size of each read, the second a bound small enough to reach.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t bound = data[1] < 128 ? mqtt::maxIncomingRemainingLength : data[1] - 128;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  const Outcome whole = cut(stream, stream.size() + 1, bound);
  const Outcome pieces = cut(stream, piece, bound);
  require(same(whole, pieces));
  return 0;
}
