// What the command line says, and the options that say it.
#pragma once

#include <cstdint>
#include <string>

namespace flags {
class FlagSet;
}

namespace service {

struct Settings {
  std::string wingHost = "127.0.0.1";
  std::int64_t recvPort = 2224;
  std::string recvIP = "0.0.0.0";
  std::string broker = "127.0.0.1:1883";
  std::string topic = "/kel/alert";
  std::string username;
  std::string password;
  std::string clientID = "deckwarden";
  std::string statusTopic;  // none when empty
  // Home Assistant's discovery prefix; none when empty, and only with a status topic.
  std::string discoveryPrefix;
  // TLS to the broker, used only when its address names TLS; each none when empty.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// The whole command line: the settings, and -version, which asks for the version alone.
struct CommandLine {
  Settings settings;
  bool version = false;
};

// Registers every option of the program on `options`, each bound to its field of `line`,
// whose values now are the defaults the usage text shows.
void registerOptions(flags::FlagSet& options, CommandLine& line);

// DECKWARDEN_MQTT_PASSWORD in place of an empty -mqttpassword: lets the password stay out
// of the process list.
void takePasswordFromEnvironment(Settings& settings);

// "deckwarden VERSION", as -version prints it.
std::string versionLine();

}  // namespace service
