// The console as a person reads it in lines, alerts and the service manager's status.
#pragma once

#include <string>
#include <string_view>

namespace console {

// "WING at HOST", for the -wing value `host` as given.
std::string name(std::string_view host);

}  // namespace console
