// Feeds arbitrary command lines to the option parser with the service's own option table, and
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
  options.String("wing", "127.0.0.1", "IP address of the WING");
  options.Int64("recv", 2224, "Port to listen on for OSC messages from the WING");
  options.String("recvIP", "0.0.0.0", "IP address to listen on for OSC messages from the WING");
  options.String("mqttbroker", "127.0.0.1:1883", "MQTT broker to send alerts to");
  options.String("mqtttopic", "/kel/alert", "MQTT topic to send alerts to");
  options.String("mqttusername", "", "MQTT username");
  options.String("mqttpassword", "", "MQTT password");
  options.String("mqttclientid", "deckwarden", "MQTT client ID");
  options.Bool("version", false, "Print the version and exit");
  const flags::ParseResult result = options.Parse(arguments);
  require(result.outcome != flags::Outcome::error || !result.error.empty());

  const std::string quoted = flags::quote(input);
  for (const char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7f);
  }
  return 0;
}
