// The broker option read as addresses: one, or a comma-separated list of them; each entry's
// URL, its problems, its name in the log, and its text without a password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace alert {

// The entries of the broker option, in order: split at each comma, blanks around an entry
// dropped. A single address is a list of one; an empty option is one empty entry.
std::vector<std::string> brokerEntries(std::string_view broker);

// An entry as a URL: ":1883" stands for 127.0.0.1:1883, and an address without a scheme is
// reached over TCP. Parsing is left to the client.
std::string brokerURL(std::string_view entry);

// Why an entry can never connect, in a few words ("no port (tcp://HOST:PORT)"), so that the
// service refuses it at start instead of waiting for ever; it passes when it may work, and
// also when it does not parse, which the client itself refuses.
base::Verdict brokerAddressProblem(std::string_view entry);

// An entry as a person would name it, without scheme or credentials: "broker.example:8883",
// "[::1]:1883", or a socket's path; empty when it cannot be parsed.
std::string brokerName(std::string_view entry);

// The text of an entry or of the whole option with every password in it replaced by "***"
// ("tcp://foh:***@host"), for whatever is printed of it.
std::string withoutPassword(std::string_view broker);

}  // namespace alert
