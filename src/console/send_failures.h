// The lines about a poll whose requests cannot be sent (its host does not resolve, no socket,
// the write fails); base::Trouble paces them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace console {

// The trouble: `host` is the -wing value, `error` the first error among the poll's requests.
std::string sendFailureLine(std::string_view host, const std::error_code& error);

// Its end, once a poll's requests go out again.
std::string sendingAgainLine(std::string_view host);

}  // namespace console
