#include "service/settings.h"

#include <cstdlib>

#include "base/version.h"
#include "flags/flags.h"

namespace service {

void registerOptions(flags::FlagSet& options, CommandLine& line) {
  Settings& s = line.settings;
  options.StringVar("wing", s.wingHost, "Host name or IP address of the WING");
  options.Int64Var("recv", s.recvPort, "Port to listen on for OSC messages from the WING");
  options.StringVar("recvIP", s.recvIP, "IP address to listen on for OSC messages from the WING");
  options.StringVar("mqttbroker", s.broker, "MQTT broker to send alerts to");
  options.StringVar("mqtttopic", s.topic, "MQTT topic to send alerts to");
  options.StringVar("mqttusername", s.username, "MQTT username");
  options.StringVar("mqttpassword", s.password, "MQTT password");
  options.StringVar("mqttclientid", s.clientID, "MQTT client ID");
  options.StringVar(
      "mqttstatustopic", s.statusTopic,
      "MQTT topic for deckwarden's own retained status and last will (none when empty)");
  options.StringVar(
      "mqttdiscovery", s.discoveryPrefix,
      "Prefix for Home Assistant MQTT discovery, such as homeassistant; needs -mqttstatustopic "
      "(none when empty)");
  options.StringVar(
      "mqttcafile", s.caFile,
      "File of trusted certificate authorities for a TLS broker, in place of the system's (none "
      "when empty)");
  options.StringVar(
      "mqttcert", s.certFile,
      "File with the client certificate for a TLS broker that asks for one (none when empty)");
  options.StringVar("mqttkey", s.keyFile,
                    "File with the private key of -mqttcert (none when empty)");
  options.BoolVar("version", line.version, "Print the version and exit");
}

void takePasswordFromEnvironment(Settings& settings) {
  if (!settings.password.empty()) return;
  if (const char* fromEnvironment = std::getenv("DECKWARDEN_MQTT_PASSWORD")) {
    settings.password = fromEnvironment;
  }
}

std::string versionLine() {
  return "deckwarden " + std::string(base::kVersion);
}

}  // namespace service
