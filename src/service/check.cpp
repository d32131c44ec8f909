#include "service/check.h"

#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include "alert/broker_url.h"
#include "alert/discovery.h"
#include "console/addresses.h"
#include "flags/flags.h"
#include "mqtt/tls_files.h"
#include "mqtt/topic.h"

namespace service {
namespace {

base::Verdict refused(const std::string& flag, const std::string& value,
                      const base::Verdict& reason) {
  if (reason) return {};
  return flags::invalidValue(flag, value, reason.error());
}

// A topic the broker would refuse makes the connection drop and come back for ever, with no
// alert ever delivered.
base::Verdict topicProblem(const std::string& flag, const std::string& topic) {
  return refused(flag, topic, mqtt::checkTopicName(topic));
}

// Discovery describes entities that read the status topic: without one they would show nothing.
base::Verdict discoveryProblem(const Settings& s) {
  if (s.discoveryPrefix.empty()) return {};
  if (s.statusTopic.empty()) {
    return flags::invalidValue("mqttdiscovery", s.discoveryPrefix, "needs -mqttstatustopic");
  }
  return topicProblem("mqttdiscovery", s.discoveryPrefix);
}

// Topics that would make the service talk to itself, or to Home Assistant where it listens
// for something else: every alert on the status topic's test-alert or acknowledge topic
// presses a button.
base::Verdict topicPairProblem(const Settings& s) {
  if (s.statusTopic.empty()) return {};
  if (s.topic == s.statusTopic) {
    return flags::invalidValue("mqtttopic", s.topic, "is also the status topic");
  }
  if (s.topic == alert::testAlertTopic(s.statusTopic)) {
    return flags::invalidValue("mqtttopic", s.topic,
                               "is the status topic's test-alert topic, so every alert would "
                               "ask for a test alert");
  }
  if (s.topic == alert::acknowledgeTopic(s.statusTopic)) {
    return flags::invalidValue("mqtttopic", s.topic,
                               "is the status topic's acknowledge topic, so every alert would "
                               "acknowledge itself");
  }
  if (s.discoveryPrefix.empty()) return {};
  const auto births = alert::discoveryBirthTopics(s.discoveryPrefix);
  std::vector<std::string> configs;
  for (const auto& config : alert::discoveryConfigs({.prefix = s.discoveryPrefix,
                            .statusTopic = s.statusTopic,
                            .clientID = s.clientID,
                            .consoleHost = s.consoleHost}))
    configs.push_back(config.topic);
  const auto among = [](const std::vector<std::string>& topics, const std::string& topic) {
    return std::find(topics.begin(), topics.end(), topic) != topics.end();
  };
  for (const auto& [flag, topic] :
       {std::pair{"mqtttopic", s.topic}, std::pair{"mqttstatustopic", s.statusTopic}}) {
    if (among(births, topic)) {
      return flags::invalidValue(flag, topic, "is where Home Assistant announces its start");
    }
    if (among(configs, topic)) {
      return flags::invalidValue(flag, topic, "is one of the discovery config topics");
    }
  }
  return {};
}

// Each entry of the list is checked as a single address is; what the refusal prints of it
// holds no password.
base::Verdict brokerProblem(const std::string& broker) {
  const auto entries = alert::brokerEntries(broker);
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const auto problem = alert::brokerAddressProblem(entries[n]);
    if (problem) continue;
    const std::string where = entries.size() == 1 ? std::string()
                                                  : "entry " + std::to_string(n + 1) + " of " +
                                                        std::to_string(entries.size()) + ": ";
    return flags::invalidValue("mqttbroker", alert::withoutPassword(entries[n]),
                               where + problem.error());
  }
  return {};
}

// Alerts go out unconfirmed (0) or confirmed by the broker (1); MQTT's 2 would add a second
// round trip that tells the service nothing more.
base::Verdict qosProblem(std::int64_t qos) {
  if (qos == 0 || qos == 1) return {};
  return flags::invalidValue("mqttqos", std::to_string(qos), "0 or 1");
}

// A control character in a text option would reach the log wherever the value is printed, and
// a newline there starts a line the service never wrote. The password is never shown.
base::Verdict controlCharacterProblem(const Settings& s) {
  for (const Option& option : kOptions) {
    const auto* field = std::get_if<std::string Settings::*>(&option.field);
    if (field == nullptr) continue;
    const std::string& value = s.**field;
    const auto at = std::find_if(value.begin(), value.end(),
                                 [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (at == value.end()) continue;
    const std::string shown = *field == &Settings::password ? std::string("***")
                              : *field == &Settings::broker ? alert::withoutPassword(value)
                                                            : value;
    return flags::invalidValue(
        option.name, shown,
        "control character " + flags::quote(std::string_view(&*at, 1)) + " in the value");
  }
  return {};
}

const char* flagOf(mqtt::TlsFile file) {
  switch (file) {
    case mqtt::TlsFile::caFile:
      return "mqttcafile";
    case mqtt::TlsFile::certFile:
      return "mqttcert";
    case mqtt::TlsFile::keyFile:
      return "mqttkey";
  }
  return "";
}

}  // namespace

base::Verdict check(const Settings& s) {
  // A console address that no request can ever reach would leave the service polling nobody;
  // a broker address that can never connect would leave it waiting in silence.
  for (const auto& problem :
       {controlCharacterProblem(s),
        refused("wing", s.consoleHost, console::hostProblem(s.consoleHost)),
        brokerProblem(s.broker), topicProblem("mqtttopic", s.topic),
        s.statusTopic.empty() ? base::Verdict() : topicProblem("mqttstatustopic", s.statusTopic),
        discoveryProblem(s), topicPairProblem(s), qosProblem(s.qos)}) {
    if (!problem) return problem;
  }
  return {};
}

base::Verdict checkTlsFiles(const Settings& s) {
  if (s.caFile.empty() && s.certFile.empty() && s.keyFile.empty()) return {};
  if (!usesTls(s)) return {};
  const auto problem = mqtt::checkTlsFiles({s.caFile, s.certFile, s.keyFile});
  if (!problem) return {};
  return describe(*problem);
}

bool usesTls(const Settings& s) {
  for (const std::string& entry : alert::brokerEntries(s.broker)) {
    if (mqtt::usesTls(alert::brokerURL(entry))) return true;
  }
  return false;
}

std::string describe(const mqtt::TlsFilesProblem& problem) {
  return flags::invalidValue(flagOf(problem.file), problem.path, problem.reason);
}

}  // namespace service
