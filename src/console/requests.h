// The status poll's requests as the console reads them.
#pragma once

#include <cstdint>
#include <vector>

namespace console {

// The eight requests of one poll, encoded, for a console told to answer to `recvPort`: state,
// sdfree, etime and tracks for slot 1, then for slot 2, without arguments.
std::vector<std::vector<std::uint8_t>> statusRequests(std::int64_t recvPort);

}  // namespace console
