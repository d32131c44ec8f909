/*
 * Builds the wording by which other lines name the console.
 */
#include "console/name.h"

namespace console {

std::string name(std::string_view host) {
  return "WING at " + std::string(host);
}

}  // namespace console
