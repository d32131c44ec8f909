#include "service/check.h"

#include <algorithm>
#include <vector>

#include "alert/broker_url.h"
#include "alert/discovery.h"
#include "console/addresses.h"
#include "flags/flags.h"
#include "mqtt/tls_files.h"
#include "mqtt/topic.h"

namespace service {
namespace {

std::optional<std::string> refused(const std::string& flag, const std::string& value,
                                   const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  return flags::invalidValue(flag, value, *reason);
}

// A topic the broker would refuse makes the connection drop and come back for ever, with no
// alert ever delivered.
std::optional<std::string> topicProblem(const std::string& flag, const std::string& topic) {
  const base::Verdict usable = mqtt::checkTopicName(topic);
  return refused(flag, topic, usable ? std::nullopt : std::optional(usable.error()));
}

// Discovery describes entities that read the status topic: without one they would show nothing.
std::optional<std::string> discoveryProblem(const Settings& s) {
  if (s.discoveryPrefix.empty()) return std::nullopt;
  if (s.statusTopic.empty()) {
    return flags::invalidValue("mqttdiscovery", s.discoveryPrefix, "needs -mqttstatustopic");
  }
  return topicProblem("mqttdiscovery", s.discoveryPrefix);
}

// Topics that would make the service talk to itself, or to Home Assistant where it listens
// for something else: every alert on the status topic's test-alert topic presses the button.
std::optional<std::string> topicPairProblem(const Settings& s) {
  if (s.statusTopic.empty()) return std::nullopt;
  if (s.topic == s.statusTopic) {
    return flags::invalidValue("mqtttopic", s.topic, "is also the status topic");
  }
  if (s.topic == alert::MQTTTestAlertTopic(s.statusTopic)) {
    return flags::invalidValue("mqtttopic", s.topic,
                               "is the status topic's test-alert topic, so every alert would "
                               "ask for a test alert");
  }
  if (s.discoveryPrefix.empty()) return std::nullopt;
  const auto births = alert::MQTTDiscoveryBirthTopics(s.discoveryPrefix);
  std::vector<std::string> configs;
  for (const auto& config : alert::MQTTDiscoveryConfigs({.prefix = s.discoveryPrefix,
                            .statusTopic = s.statusTopic,
                            .clientID = s.clientID,
                            .wingHost = s.wingHost}))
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
  return std::nullopt;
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

std::optional<std::string> check(const Settings& s) {
  // A console address that no request can ever reach would leave the service polling nobody;
  // a broker address that can never connect would leave it waiting in silence.
  for (const auto& problem :
       {refused("wing", s.wingHost, console::wingHostProblem(s.wingHost)),
        refused("mqttbroker", s.broker, alert::brokerAddressProblem(s.broker)),
        topicProblem("mqtttopic", s.topic),
        s.statusTopic.empty() ? std::nullopt : topicProblem("mqttstatustopic", s.statusTopic),
        discoveryProblem(s), topicPairProblem(s)}) {
    if (problem) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> checkTlsFiles(const Settings& s) {
  if (s.caFile.empty() && s.certFile.empty() && s.keyFile.empty()) return std::nullopt;
  if (!mqtt::usesTls(alert::brokerURL(s.broker))) return std::nullopt;
  const auto problem = mqtt::checkTlsFiles({s.caFile, s.certFile, s.keyFile});
  if (!problem) return std::nullopt;
  return describe(*problem);
}

std::string describe(const mqtt::TlsFilesProblem& problem) {
  return flags::invalidValue(flagOf(problem.file), problem.path, problem.reason);
}

}  // namespace service
