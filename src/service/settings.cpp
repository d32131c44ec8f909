#include "service/settings.h"

#include <string>

#include "base/version.h"
#include "flags/flags.h"

namespace service {
namespace {

void bind(flags::FlagSet& options, const Option& option, std::string& field) {
  options.bindString(std::string(option.name), field, std::string(option.help),
                     std::string(option.variable));
}

void bind(flags::FlagSet& options, const Option& option, std::int64_t& field) {
  options.bindInt64(std::string(option.name), field, std::string(option.help),
                    std::string(option.variable));
}

}  // namespace

void registerOptions(flags::FlagSet& options, CommandLine& line) {
  options.setVariablePrefix(std::string(kVariablePrefix));
  for (const Option& option : kOptions) {
    std::visit([&](auto field) { bind(options, option, line.settings.*field); }, option.field);
    if (!option.formerVariable.empty())
      options.addFormerVariable(std::string(option.name), std::string(option.formerVariable));
  }
  options.bindBool("version", line.version, "Print the version and exit");
  // The version is told whatever the settings file holds, as -h's usage is.
  options.answersAlone("version");
}

std::string versionLine() {
  return "deckwarden " + std::string(base::kVersion);
}

}  // namespace service
