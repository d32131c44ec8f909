/*
 * Builds the text for the start and the end of sending trouble; it keeps no state, so the caller
 * decides when either line is due.
 */
#include "console/send_failures.h"

#include "console/name.h"

namespace console {

std::string sendFailureLine(std::string_view host, const std::error_code& error) {
  return "Cannot send requests to the " + name(host) + ": " + error.message();
}

std::string sendingAgainLine(std::string_view host) {
  return "Requests to the " + name(host) + " go out again";
}

}  // namespace console
