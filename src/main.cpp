// deckwarden: watches the console's card recorder and raises alerts through an MQTT broker.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "alert/alert.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/version.h"
#include "console/addresses.h"
#include "flags/flags.h"
#include "mqtt/topic.h"
#include "service/service.h"

namespace {

// The line that refuses a value at start, in the form of the parser's own.
std::string refusal(const std::string& flag, const std::string& value, const std::string& reason) {
  return "invalid value " + base::cutForLog(flags::quote(value), 80) + " for flag -" + flag + ": " +
         reason;
}

// A topic the broker would refuse makes the connection drop and come back for ever, with no
// alert ever delivered: refused here, before anything connects.
std::optional<std::string> topicProblem(const std::string& flag, const std::string& topic) {
  const auto reason = mqtt::topicNameError(topic);
  if (!reason) return std::nullopt;
  return refusal(flag, topic, *reason);
}

// A broker address that can never connect would leave the service waiting in silence.
std::optional<std::string> brokerProblem(const std::string& broker) {
  const auto reason = brokerAddressProblem(broker);
  if (!reason) return std::nullopt;
  return refusal("mqttbroker", broker, *reason);
}

// A console address that no request can ever reach would leave the service polling nobody.
std::optional<std::string> wingProblem(const std::string& host) {
  const auto reason = wingHostProblem(host);
  if (!reason) return std::nullopt;
  return refusal("wing", host, *reason);
}

// Discovery describes entities that read the status topic: without one they would show nothing.
std::optional<std::string> discoveryProblem(const std::string& prefix,
                                            const std::string& statusTopic) {
  if (prefix.empty()) return std::nullopt;
  if (statusTopic.empty()) return refusal("mqttdiscovery", prefix, "needs -mqttstatustopic");
  return topicProblem("mqttdiscovery", prefix);
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet options(argc > 0 ? argv[0] : "deckwarden");
  service::Settings settings;
  std::string& wingHost = options.String("wing", settings.wingHost, "IP address of the WING");
  std::int64_t& recvPort =
      options.Int64("recv", settings.recvPort, "Port to listen on for OSC messages from the WING");
  std::string& recvIP = options.String("recvIP", settings.recvIP,
                                       "IP address to listen on for OSC messages from the WING");
  std::string& broker =
      options.String("mqttbroker", settings.broker, "MQTT broker to send alerts to");
  std::string& topic = options.String("mqtttopic", settings.topic, "MQTT topic to send alerts to");
  std::string& username = options.String("mqttusername", "", "MQTT username");
  std::string& password = options.String("mqttpassword", "", "MQTT password");
  std::string& clientID = options.String("mqttclientid", settings.clientID, "MQTT client ID");
  std::string& statusTopic = options.String(
      "mqttstatustopic", "",
      "MQTT topic for deckwarden's own retained status and last will (none when empty)");
  std::string& discoveryPrefix = options.String(
      "mqttdiscovery", "",
      "Prefix for Home Assistant MQTT discovery, such as homeassistant; needs -mqttstatustopic "
      "(none when empty)");
  std::string& caFile = options.String(
      "mqttcafile", "",
      "File of trusted certificate authorities for a TLS broker, in place of the system's (none "
      "when empty)");
  std::string& certFile = options.String(
      "mqttcert", "",
      "File with the client certificate for a TLS broker that asks for one (none when empty)");
  std::string& keyFile =
      options.String("mqttkey", "", "File with the private key of -mqttcert (none when empty)");
  const bool& version = options.Bool("version", false, "Print the version and exit");
  if (const auto status = flags::parseOrReport(
          options, std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    return *status;
  }
  if (version) {
    base::printLine("deckwarden " + std::string(base::kVersion));
    return 0;
  }
  for (const auto& problem :
       {wingProblem(wingHost), brokerProblem(broker), topicProblem("mqtttopic", topic),
        statusTopic.empty() ? std::nullopt : topicProblem("mqttstatustopic", statusTopic),
        discoveryProblem(discoveryPrefix, statusTopic)}) {
    if (problem) {
      base::printErrorLine(*problem);
      return 2;
    }
  }

  // Lets the password stay out of the process list.
  if (password.empty()) {
    if (const char* fromEnvironment = std::getenv("DECKWARDEN_MQTT_PASSWORD")) {
      password = fromEnvironment;
    }
  }

  settings = {
      .wingHost = wingHost,
      .recvPort = recvPort,
      .recvIP = recvIP,
      .broker = broker,
      .topic = topic,
      .username = username,
      .password = password,
      .clientID = clientID,
      .statusTopic = statusTopic,
      .discoveryPrefix = discoveryPrefix,
      .caFile = caFile,
      .certFile = certFile,
      .keyFile = keyFile,
  };
  // The service runs until its receiver cannot go on; a service manager must see that as a
  // failure. The process ends without an MQTT disconnect, so the will speaks for it.
  const service::End end = service::run(settings);
  // In the journal, why the service ended is an error like any other.
  const bool journal = base::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  base::printErrorLine((journal ? "<3>" : "") + end.line);
  return end.exitStatus;
}
