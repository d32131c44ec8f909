// deckwarden: watches the console's card recorder and raises alerts through an MQTT broker.

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/rate_limit.h"
#include "base/ticker.h"
#include "console/console.h"
#include "flags/flags.h"
#include "monitor/monitor.h"
#include "osc/osc.h"

using namespace std::chrono_literals;

namespace {

// "a.b.c.d:port" or "[v6]:port", escaped: on a venue network anything may claim to be a
// sender.
std::string senderText(const boost::asio::ip::udp::endpoint& from) {
  return base::escapeForLog(osc::endpointText(from));
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet options(argc > 0 ? argv[0] : "deckwarden");
  std::string& wingHost = options.String("wing", "127.0.0.1", "IP address of the WING");
  std::int64_t& recvPort =
      options.Int64("recv", 2224, "Port to listen on for OSC messages from the WING");
  std::string& recvIP =
      options.String("recvIP", "0.0.0.0", "IP address to listen on for OSC messages from the WING");
  std::string& broker =
      options.String("mqttbroker", "127.0.0.1:1883", "MQTT broker to send alerts to");
  std::string& topic = options.String("mqtttopic", "/kel/alert", "MQTT topic to send alerts to");
  std::string& username = options.String("mqttusername", "", "MQTT username");
  std::string& password = options.String("mqttpassword", "", "MQTT password");
  std::string& clientID = options.String("mqttclientid", "deckwarden", "MQTT client ID");
  std::string& statusTopic = options.String(
      "mqttstatustopic", "",
      "MQTT topic for deckwarden's own retained status and last will (none when empty)");
  flags::parseOrExit(options, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));

  // Lets the password stay out of the process list.
  if (password.empty()) {
    if (const char* fromEnvironment = std::getenv("DECKWARDEN_MQTT_PASSWORD")) {
      password = fromEnvironment;
    }
  }

  // Ready before anything that may wait (the console's name, the broker), so that a broker
  // that is down does not fail the start; the status says what the service waits for.
  base::ServiceNotifier& notifier = base::ServiceNotifier::process();
  notifier.ready();
  const std::string brokerName = MQTTBrokerName(broker);
  notifier.status(brokerName.empty() ? "waiting for the MQTT broker"
                                     : "waiting for the MQTT broker at " + brokerName);

  base::Ticker ticker(1s);
  WingClient wing = newWingClient(wingHost, recvPort, ticker);

  std::optional<mqtt::Will> will;
  if (!statusTopic.empty()) will = MQTTStatusWill(statusTopic);
  BlockingMQTTClient& mqttClient = newMQTTClient(broker, username, password, clientID, std::move(will),
                                           [&notifier] { notifier.watchdog(); });

  // Lines that senders cause, each kind under its own limit. What a limit left out is
  // reported by the monitor loop's tick, which wakes once a second anyway.
  base::LimitedLines malformedLines("Dropped malformed OSC packet");
  base::LimitedLines farBundleLines("Dropped OSC bundle, too far ahead");
  base::LimitedLines waitingBundleLines("Dropped OSC bundle, too much waiting");
  base::LimitedLines queueLines("Dropped OSC packet");
  const auto reportLeftOutLines = [&] {
    for (auto* lines : {&malformedLines, &farBundleLines, &waitingBundleLines, &queueLines}) {
      lines->flush();
    }
    wingReportLeftOutLines();
  };

  // The console's answers wait here for the monitor loop, which handles them once a tick just
  // before it reads the table: waking a thread for every burst of answers was the largest
  // cost of a tick that the work does not need. Floods and bundles still go to the receiver's
  // own thread at once.
  osc::HandOff answers;
  std::thread([&] {
    wingLoop(
        wing, mqttClient, topic, statusTopic, [&answers] { answers.run(); }, reportLeftOutLines);
  }).detach();

  osc::Dispatcher dispatcher;
  // Stamped with the time each answer arrived, not when the loop got round to it.
  dispatcher.addMsgHandler("*", osc::Dispatcher::TimedHandler(wingRecvMsgAt));

  const std::string address = recvIP + ":" + std::to_string(recvPort);
  osc::ServerOptions server{
      .address = address,
      .dispatcher = &dispatcher,
      .acceptSender = [&wing](const auto& sender) { return wingAcceptSender(wing, sender); },
      .onMalformed =
          [&](const auto& from, const std::string& reason) {
            malformedLines.print([&] {
              return "Dropped malformed OSC packet from " + senderText(from) + ": " +
                     base::escapeForLog(reason);
            });
          },
      .onDropped =
          [&](const auto& from, osc::DropKind kind, const std::string& reason) {
            const bool bundle = kind != osc::DropKind::queueFull;
            base::LimitedLines* lines = &queueLines;
            if (kind == osc::DropKind::bundleTooFarAhead) lines = &farBundleLines;
            if (kind == osc::DropKind::waitingFull) lines = &waitingBundleLines;
            lines->print([&] {
              return std::string(bundle ? "Dropped OSC bundle from " : "Dropped OSC packet from ") +
                     senderText(from) + ": " + reason;
            });
          },
      .handOff = &answers,
  };
  const osc::ServerEnd end = osc::listenAndServe(server);

  ticker.stop();
  // The receiver only ends on a failure; a service manager must see it as one.
  if (end.phase == osc::ServerEnd::Phase::bind) {
    base::printErrorLine("Cannot listen for OSC messages on " + address + ": " +
                         end.error.message());
  } else {
    base::printErrorLine("OSC receiver on " + address + " stopped: " + end.error.message());
  }
  // Other tasks are not waited for: the process ends here, without an MQTT disconnect.
  std::_Exit(1);
}
