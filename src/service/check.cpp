#include "service/check.h"

#include "alert/broker_url.h"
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
  return refused(flag, topic, mqtt::topicNameError(topic));
}

// Discovery describes entities that read the status topic: without one they would show nothing.
std::optional<std::string> discoveryProblem(const Settings& s) {
  if (s.discoveryPrefix.empty()) return std::nullopt;
  if (s.statusTopic.empty()) {
    return flags::invalidValue("mqttdiscovery", s.discoveryPrefix, "needs -mqttstatustopic");
  }
  return topicProblem("mqttdiscovery", s.discoveryPrefix);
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
        discoveryProblem(s)}) {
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
