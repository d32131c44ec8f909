#include "console/requests.h"

#include <array>
#include <string>
#include <string_view>

#include "osc/codec.h"

namespace console {

namespace {

// The status values asked for per card slot, in the order they are sent.
constexpr std::array<std::string_view, 4> kStatusValues = {"state", "sdfree", "etime", "tracks"};

// "/%<recvPort>/cards/wlive/<slot>/$stat/<value>" without arguments: the leading "/%<port>"
// tells the console which UDP port of ours to answer to.
std::vector<std::uint8_t> request(std::int64_t recvPort, int slot, std::string_view value) {
  return osc::encodeMessage(osc::Message{.address = "/%" + std::to_string(recvPort) +
                                                    "/cards/wlive/" + std::to_string(slot) +
                                                    "/$stat/" + std::string(value),
                                         .arguments = {}});
}

}  // namespace

std::vector<std::vector<std::uint8_t>> statusRequests(std::int64_t recvPort) {
  std::vector<std::vector<std::uint8_t>> requests;
  requests.reserve(2 * kStatusValues.size());
  for (int slot = 1; slot <= 2; ++slot) {
    for (std::string_view value : kStatusValues) requests.push_back(request(recvPort, slot, value));
  }
  return requests;
}

}  // namespace console
