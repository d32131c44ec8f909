// What the command line and the environment say, and the options that say it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace flags {
class FlagSet;
}

namespace service {

struct Settings {
  std::string consoleHost = "127.0.0.1";
  std::int64_t recvPort = 2224;
  std::string recvIP = "0.0.0.0";
  std::string broker = "127.0.0.1:1883";
  std::string topic = "/kel/alert";
  std::string username;
  std::string password;
  std::string clientID = "deckwarden";
  // The QoS of alerts and test alerts: 0, or 1 to have the broker confirm each.
  std::int64_t qos = 0;
  std::string statusTopic;  // none when empty
  // Home Assistant's discovery prefix; none when empty, and only with a status topic.
  std::string discoveryPrefix;
  // TLS to the broker, used only when its address names TLS; each none when empty.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// An option of the settings: its name on the command line, the environment variable that
// stands for it, the field it sets, and its help in the usage text. The usage, the reading of
// the command line and of the environment, and the refusal of a variable of no option all
// come from kOptions: a new option is a field above and a row here.
struct Option {
  std::string_view name;
  std::string_view variable;
  std::variant<std::string Settings::*, std::int64_t Settings::*> field;
  std::string_view help;
  // The name the variable had before, which settings files may still hold; none when empty.
  std::string_view formerVariable = {};
};

// Every variable of an option begins with it, and any other variable that does is refused.
inline constexpr std::string_view kVariablePrefix = "DECKWARDEN_";

// The variables are the names that the settings files under /etc/deckwarden hold; they stay
// as they are, since those files were written for them, and a renamed one keeps its former
// name working.
inline constexpr Option kOptions[] = {
    {"wing", "DECKWARDEN_WING", &Settings::consoleHost, "Host name or IP address of the WING"},
    {"recv", "DECKWARDEN_RECV", &Settings::recvPort,
     "Port to listen on for OSC messages from the WING"},
    {"recvIP", "DECKWARDEN_RECV_IP", &Settings::recvIP,
     "IP address to listen on for OSC messages from the WING"},
    {"mqttbroker", "DECKWARDEN_BROKER", &Settings::broker, "MQTT broker to send alerts to"},
    {"mqtttopic", "DECKWARDEN_TOPIC", &Settings::topic, "MQTT topic to send alerts to"},
    {"mqttusername", "DECKWARDEN_USERNAME", &Settings::username, "MQTT username"},
    // The variable keeps the password out of the process list. Named as DECKWARDEN_USERNAME
    // is; the settings files written before still say DECKWARDEN_MQTT_PASSWORD.
    {"mqttpassword", "DECKWARDEN_PASSWORD", &Settings::password, "MQTT password",
     "DECKWARDEN_MQTT_PASSWORD"},
    {"mqttclientid", "DECKWARDEN_CLIENTID", &Settings::clientID, "MQTT client ID"},
    {"mqttqos", "DECKWARDEN_QOS", &Settings::qos,
     "MQTT QoS of the alerts: 0, or 1 to have the broker confirm each"},
    {"mqttstatustopic", "DECKWARDEN_STATUS_TOPIC", &Settings::statusTopic,
     "MQTT topic for deckwarden's own retained status and last will (none when empty)"},
    {"mqttdiscovery", "DECKWARDEN_DISCOVERY", &Settings::discoveryPrefix,
     "Prefix for Home Assistant MQTT discovery, such as homeassistant; needs -mqttstatustopic "
     "(none when empty)"},
    {"mqttcafile", "DECKWARDEN_CAFILE", &Settings::caFile,
     "File of trusted certificate authorities for a TLS broker, in place of the system's (none "
     "when empty)"},
    {"mqttcert", "DECKWARDEN_CERT", &Settings::certFile,
     "File with the client certificate for a TLS broker that asks for one (none when empty)"},
    {"mqttkey", "DECKWARDEN_KEY", &Settings::keyFile,
     "File with the private key of -mqttcert (none when empty)"},
};

// The whole command line: the settings, and -version, which asks for the version alone and
// has no variable (a service that read it would print and stop at every start).
struct CommandLine {
  Settings settings;
  bool version = false;
};

// Registers every option of the program on `options`, each bound to its field of `line`,
// whose values now are the defaults the usage text shows, and the options' variables.
void registerOptions(flags::FlagSet& options, CommandLine& line);

// "deckwarden VERSION", as -version prints it.
std::string versionLine();

}  // namespace service
