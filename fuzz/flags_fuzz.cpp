// Feeds arbitrary command lines to the option parser with the program's own options, and
// arbitrary text to the quoting of values in its messages. The input is the arguments,
// separated by zero bytes. Beyond not crashing: every error has a message, and a quoted text
// holds no control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "service/settings.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= input.size() && arguments.size() < 64;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  flags::FlagSet options("deckwarden");
  service::CommandLine line;
  service::registerOptions(options, line);
  const flags::ParseResult result = options.parse(arguments);
  require(result.outcome != flags::Outcome::error || !result.error.empty());

  const std::string quoted = flags::quote(input);
  for (const char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7f);
  }
  return 0;
}
