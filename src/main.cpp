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

#include <boost/asio/io_context.hpp>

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
  mqtt::Client& mqttClient = newMQTTClient(broker, username, password, clientID, std::move(will),
                                           [&notifier] { notifier.watchdog(); });

  // Lines that senders cause, each kind under its own limit. What a limit left out is
  // reported by the monitor loop's tick, which wakes once a second anyway.
  base::LimitedLines malformedLines("Dropped malformed OSC packet");
  base::LimitedLines farBundleLines("Dropped OSC bundle, too far ahead");
  base::LimitedLines waitingBundleLines("Dropped OSC bundle, too much waiting");
  const auto reportLeftOutLines = [&] {
    for (auto* lines : {&malformedLines, &farBundleLines, &waitingBundleLines}) lines->flush();
    wingReportLeftOutLines();
  };

  // Interim wiring until the monitor loop joins the event loop: it still runs on a thread of
  // its own, and the answers reach the table (behind its lock) from the receiver's loop.
  std::thread([&] {
    wingLoop(
        wing, mqttClient, topic, statusTopic, [] {}, reportLeftOutLines);
  }).detach();

  boost::asio::io_context io;
  const std::string address = recvIP + ":" + std::to_string(recvPort);
  osc::Receiver receiver(
      io.get_executor(),
      osc::ReceiverOptions{
          .acceptSender = [&wing](const auto& sender) { return wingAcceptSender(wing, sender); },
          .onMessage = [](const osc::Message& message) { wingRecvMsg(message); },
          .onMalformed =
              [&](const auto& from, const std::string& reason) {
                malformedLines.print([&] {
                  return "Dropped malformed OSC packet from " + senderText(from) + ": " +
                         base::escapeForLog(reason);
                });
              },
          .onDropped =
              [&](const auto& from, osc::DropKind kind, const std::string& reason) {
                base::LimitedLines* lines = kind == osc::DropKind::bundleTooFarAhead
                                                ? &farBundleLines
                                                : &waitingBundleLines;
                lines->print(
                    [&] { return "Dropped OSC bundle from " + senderText(from) + ": " + reason; });
              },
      });
  if (const std::error_code error = receiver.bind(address)) {
    ticker.stop();
    base::printErrorLine("Cannot listen for OSC messages on " + address + ": " + error.message());
    std::_Exit(1);
  }
  std::error_code ended;
  receiver.start([&](std::error_code error) {
    ended = error;
    io.stop();
  });
  io.run();

  ticker.stop();
  // The receiver only ends on a failure; a service manager must see it as one.
  base::printErrorLine("OSC receiver on " + address + " stopped: " + ended.message());
  // Other tasks are not waited for: the process ends here, without an MQTT disconnect.
  std::_Exit(1);
}
