// The broker option read as an address: its URL, its problems, its name in the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include "base/result.h"

namespace alert {

// The broker option as a URL: ":1883" stands for 127.0.0.1:1883, and an address without a
// scheme is reached over TCP. Parsing is left to the client.
std::string brokerURL(std::string_view broker);

// Why the broker option can never connect, in a few words ("no port (tcp://HOST:PORT)"), so
// that the service refuses it at start instead of waiting for ever; nullopt when it may work,
// and also when it does not parse, which the client itself refuses.
base::Verdict brokerAddressProblem(std::string_view broker);

// The broker option as a person would name it, without scheme or credentials:
// "broker.example:8883", "[::1]:1883", or a socket's path; empty when it cannot be parsed.
std::string brokerName(std::string_view broker);

}  // namespace alert
