// The will: what the broker publishes for a client whose connection ends without a
// DISCONNECT. Carried in CONNECT, so both the options and the packets know it.
#pragma once

#include <string>

namespace mqtt {

// What the broker publishes for this client when its connection ends without a DISCONNECT
// (the process died, its host or network went dark).
struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;  // 0, 1 or 2
  bool retain = false;
};

}  // namespace mqtt
