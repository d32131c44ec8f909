#include "service/service.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <stop_token>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alert/alert.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/rate_limit.h"
#include "base/trouble.h"
#include "console/lines.h"
#include "console/ticks.h"
#include "monitor/monitor.h"
#include "mqtt/session.h"
#include "osc/receiver.h"
#include "service/check.h"
#include "service/poll.h"

namespace service {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using console::kTick;
// At most one test alert in this time, however often the button is pressed.
constexpr std::chrono::seconds kTestAlertInterval{10};
// At most one answer to Home Assistant's birth message in this time, however often it comes:
// each answer is nine configs, and whoever may write the birth topic could ask for them
// without end.
constexpr std::chrono::seconds kAnnounceInterval{10};
// What failed to go out, of what matters less than an alert: one line, then at most one as
// often as a lasting trouble is told, for each kind, with the count of those left out.
constexpr auto kFailureLineInterval = base::kTroubleInterval;

mqtt::Options brokerOptions(const Settings& settings) {
  mqtt::Options options;
  for (const std::string& entry : alert::brokerEntries(settings.broker))
    options.servers.push_back(alert::brokerURL(entry));
  options.username = settings.username;
  options.password = settings.password;
  options.clientID = settings.clientID;
  if (!settings.statusTopic.empty()) {
    options.will = alert::statusWill(settings.statusTopic);
    options.subscriptions.push_back(alert::testAlertTopic(settings.statusTopic));
    if (!settings.discoveryPrefix.empty()) {
      for (std::string& topic : alert::discoveryBirthTopics(settings.discoveryPrefix))
        options.subscriptions.push_back(std::move(topic));
    }
  }
  options.tls = {settings.caFile, settings.certFile, settings.keyFile};
  return options;
}

}  // namespace

// Declared in the order they are built; the broker connection and the receiver go first
// when the service ends, so that none of their callbacks finds the table gone.
struct Service::Parts {
  Parts(asio::io_context& io, Settings s, Surroundings surroundings)
      : io(io),
        standardOutput(surroundings.print ? nullptr
                                          : std::make_unique<base::LogOutput>(io.get_executor())),
        settings(std::move(s)),
        print(surroundings.print ? std::move(surroundings.print) : standardOutput->sink()),
        clock(*surroundings.clock),
        notifier(surroundings.notifier),
        ownTicks(surroundings.ownTicks),
        receiveAddress(settings.recvIP + ":" + std::to_string(settings.recvPort)),
        inputLines(clock, print),
        poll(io.get_executor(), settings.consoleHost, settings.recvPort, clock, print),
        timer(io),
        gridStart(clock.now()),
        ignoredTestAlerts("test alert requests", clock, print),
        ignoredAcknowledgements("acknowledgements", clock, print),
        statusFailures(failureLines("MQTT status errors")),
        discoveryFailures(failureLines("MQTT discovery config errors")),
        testAlertFailures(failureLines("MQTT test alert errors")) {
    if (!settings.statusTopic.empty() && !settings.discoveryPrefix.empty()) {
      discovery =
          alert::discoveryConfigs({.prefix = settings.discoveryPrefix,
                                   .statusTopic = settings.statusTopic,
                                   .clientID = settings.clientID,
                                   .consoleHost = settings.consoleHost,
                                   .nameClientID = settings.clientID != Settings().clientID});
    }
  }

  asio::io_context& io;
  const std::unique_ptr<base::LogOutput> standardOutput;  // unless the log goes elsewhere
  const Settings settings;
  const base::LineSink print;
  base::Clock& clock;
  base::ServiceNotifier* const notifier;
  const bool ownTicks;
  const std::string receiveAddress;
  const mqtt::QoS alertQoS = settings.qos == 1 ? mqtt::QoS::atLeastOnce : mqtt::QoS::atMostOnce;

  console::Status table;
  monitor::LoopMemory memory;
  console::Reading lastSeen;  // what the latest tick judged
  alert::StatusPublication published;
  console::InputLines inputLines;
  Poll poll;
  // Requested once the service ends: the timer is cancelled, and what was still under way (a
  // posted tick, a callback of the broker connection) does nothing more.
  std::stop_source stopping;
  std::optional<End> end;  // why it ended, once it has
  bool watching = false;

  asio::steady_timer timer;
  const std::stop_callback<std::function<void()>> timerStops{stopping.get_token(),
                                                             [this] { timer.cancel(); }};
  base::Clock::time_point gridStart;
  std::int64_t gridPoint = 0;  // the last point of the grid a tick ran for

  std::unique_ptr<osc::Receiver> receiver;
  std::unique_ptr<mqtt::Session> broker;

  void finish(End why) {
    if (!stopping.request_stop()) return;
    end = std::move(why);
    if (receiver) receiver->stop();
    io.stop();
  }

  // The next point of the grid after now: a tick that comes late is not made up for, and the
  // grid never drifts.
  void armTimer() {
    const auto now = clock.now();
    const std::int64_t passed = (now - gridStart) / kTick;
    gridPoint = std::max(gridPoint + 1, passed + 1);
    // The grid is on the service's clock, which the timer does not read: it waits for the time
    // left.
    timer.expires_after(gridStart + gridPoint * kTick - now);
    timer.async_wait(
        [this, stopped = stopping.get_token()](const boost::system::error_code& error) {
          if (error || stopped.stop_requested()) return;
          tick();
          armTimer();
        });
  }

  // Home Assistant's discovery, and the test alerts asked for on the broker.
  std::vector<alert::DiscoveryConfig> discovery;  // none: discovery is off
  const std::vector<std::string> birthTopics =
      settings.discoveryPrefix.empty() ? std::vector<std::string>()
                                       : alert::discoveryBirthTopics(settings.discoveryPrefix);
  // The connection the subscriptions and configs last went out on.
  std::uint64_t announcedOn = 0;
  std::optional<base::Clock::time_point> lastAnnounced;  // the configs, on announcedOn
  bool announceAsked = false;  // a birth came too soon after the last announcement
  std::optional<base::Clock::time_point> lastTestAlert;
  base::LimitedLines ignoredTestAlerts;
  base::LimitedLines ignoredAcknowledgements;
  base::LimitedLines statusFailures, discoveryFailures, testAlertFailures;

  base::LimitedLines failureLines(std::string kind) {
    return base::LimitedLines(std::move(kind), clock, print, 1, kFailureLineInterval,
                              base::Level::err);
  }
  static base::LineSink limited(base::LimitedLines& lines) {
    return [&lines](base::Level, std::string_view line) {
      lines.print([line] { return std::string(line); });
    };
  }

  std::optional<End> listen();
  void announce();
  void beginWatching();
  void brokerEvent(const mqtt::ConnectionEvent& event);
  void brokerMessage(const mqtt::Message& message);
  void sendTestAlert();
  void acknowledge();
  void publishStatus();  // of the latest tick, lastSeen
  void tick();

  // The broker lines: a run of failed attempts is told at its first, then at most once a
  // minute or when its reason changes; a lost connection always; the recovery only when
  // trouble was told. Each names the broker of the list it is about, and for a name the
  // address reached.
  const std::vector<std::string> brokerNames = [this] {
    std::vector<std::string> names;
    for (const std::string& entry : alert::brokerEntries(settings.broker))
      names.push_back(alert::brokerName(entry));
    return names;
  }();
  // Every broker of the list, for what concerns them all (the TLS files, the wait at start).
  const std::string brokerName = [this] {
    std::string all;
    for (const std::string& name : brokerNames) all += (all.empty() ? "" : ", ") + name;
    return all;
  }();
  base::Trouble brokerTrouble{clock, print};
  // Each broker's reason of its last failed attempt: with several, attempts go round them, and
  // the reasons of a round change the pace of the lines only when one of them changes.
  std::vector<std::string> attemptReasons = std::vector<std::string>(brokerNames.size());
  std::string brokerAt(const mqtt::ConnectionEvent& event) const {
    const std::string& name = brokerNames.at(event.server);
    return event.address.empty() ? name : name + " (" + event.address + ")";
  }
};

// Bound at start, so that a busy address is reported at once and not only once the broker
// answers; until the console is polled, what arrives is read and dropped without a word.
std::optional<End> Service::Parts::listen() {
  receiver = std::make_unique<osc::Receiver>(
      io.get_executor(),
      osc::ReceiverOptions{
          // The one gate: until watching begins (it never ends), every datagram is dropped
          // here, before decoding, so that the callbacks below see only what came since.
          .acceptSender =
              [this](const udp::endpoint& sender) { return watching && poll.acceptSender(sender); },
          .onMessage =
              [this](const osc::Message& message) {
                console::handleReply(table, message, inputLines);
              },
          .onMalformed = [this](const udp::endpoint& from,
                                const std::string& reason) { inputLines.malformed(from, reason); },
          .onDropped =
              [this](const udp::endpoint& from, osc::DropKind kind, const std::string& reason) {
                if (kind == osc::DropKind::bundleTooFarAhead) {
                  inputLines.droppedTooFarAhead(from, reason);
                } else {
                  inputLines.droppedWaitingFull(from, reason);
                }
              },
      });
  if (const auto bound = receiver->bind(receiveAddress); !bound) {
    finish({1, "Cannot listen for OSC messages on " + receiveAddress + ": " +
                   bound.error().message()});
    return end;
  }
  receiver->start([this](std::error_code error) {
    finish({1, "OSC receiver on " + receiveAddress + " stopped: " + error.message()});
  });
  return std::nullopt;
}

void Service::Parts::beginWatching() {
  watching = true;
  // A start that waited for the broker past a point of the grid has that tick at once.
  if (ownTicks && clock.now() - gridStart >= kTick) {
    asio::post(io, [this, stopped = stopping.get_token()] {
      if (!stopped.stop_requested()) tick();
    });
  }
}

void Service::Parts::brokerEvent(const mqtt::ConnectionEvent& event) {
  using Kind = mqtt::ConnectionEvent::Kind;
  switch (event.kind) {
    case Kind::attemptFailed: {
      const std::string name = brokerAt(event);
      attemptReasons.at(event.server) = event.reason;
      std::string reasons;
      for (const std::string& reason : attemptReasons) reasons += reason + '\n';
      brokerTrouble.goesOn([&] { return alert::cannotConnectLine(name, event.reason); }, reasons);
      if (!watching && notifier) notifier->status(alert::waitingStatus(name, event.reason));
      return;
    }
    case Kind::connected:
      std::fill(attemptReasons.begin(), attemptReasons.end(), std::string());
      brokerTrouble.over([&] { return alert::connectedLine(brokerAt(event)); });
      return;
    case Kind::lost:
      brokerTrouble.tell(alert::connectionLostLine(
          brokerAt(event), event.reason,
          event.likelySharedClientID ? std::optional<std::string_view>(settings.clientID)
                                     : std::nullopt));
      return;
  }
}

void Service::Parts::brokerMessage(const mqtt::Message& message) {
  // A retained message is one left on the broker, not a request made now: it would come
  // again with every connection.
  if (message.retained) return;
  if (message.topic == alert::testAlertTopic(settings.statusTopic)) return sendTestAlert();
  if (message.topic == alert::acknowledgeTopic(settings.statusTopic)) return acknowledge();
  // Home Assistant started again and forgot what was not retained; announced anew, unless
  // this connection's announcement is still to come. One that comes too soon after the last
  // is answered once the interval has passed, however many came.
  if (discovery.empty() || message.payload != "online" ||
      std::find(birthTopics.begin(), birthTopics.end(), message.topic) == birthTopics.end() ||
      announcedOn != broker->connections())
    return;
  if (lastAnnounced && clock.now() - *lastAnnounced < kAnnounceInterval) {
    announceAsked = true;
    return;
  }
  announce();
}

void Service::Parts::announce() {
  alert::sendDiscovery(*broker, discovery, limited(discoveryFailures));
  lastAnnounced = clock.now();
  announceAsked = false;
}

// Apart from the schedule: it neither counts as a check nor delays or silences a real alert.
void Service::Parts::sendTestAlert() {
  const auto now = clock.now();
  if (lastTestAlert && now - *lastTestAlert < kTestAlertInterval) {
    ignoredTestAlerts.print([] {
      return "Ignored test alert request: the last was sent less than " +
             base::formatDuration(kTestAlertInterval) + " ago";
    });
    return;
  }
  lastTestAlert = now;
  const alert::Alert alert = alert::testAlert(settings.consoleHost);
  print("Sending test alert: " + alert.message, base::Level::info);
  alert::sendAlert(*broker, settings.topic, alert, limited(testAlertFailures),
                   mqtt::Importance::expendable, alertQoS);
}

// Any payload acknowledges; the status tells whoever watches it at once.
void Service::Parts::acknowledge() {
  switch (monitor::acknowledge(memory.acknowledged, memory.check, memory.alerting, clock.now(),
                               print)) {
    case monitor::Acknowledged::started:
      publishStatus();
      return;
    case monitor::Acknowledged::nothingAlerting:
      ignoredAcknowledgements.print(
          [] { return std::string("Ignored acknowledgement: nothing is alerting"); });
      return;
    case monitor::Acknowledged::already:
      ignoredAcknowledgements.print([] {
        return std::string("Ignored acknowledgement: the alerts are acknowledged already");
      });
      return;
  }
}

void Service::Parts::publishStatus() {
  alert::sendStatus(*broker, settings.statusTopic,
                    alert::serviceStatus(lastSeen, memory.check, memory.alerting,
                                         memory.acknowledged.has_value()),
                    published, limited(statusFailures));
}

void Service::Parts::tick() {
  if (!watching) {
    // Waiting for the broker is no hang.
    if (notifier) notifier->watchdog();
    return;
  }
  const monitor::WatchResult found =
      monitor::watchPass(memory, table, settings.consoleHost, clock.now(), print);
  lastSeen = found.seen;
  // What the tick found goes out here alone: the alert first, then the status.
  if (found.alertDue) {
    alert::sendAlert(*broker, settings.topic, alert::dueAlert(memory.check, print), print,
                     mqtt::Importance::essential, alertQoS);
  }
  if (!settings.statusTopic.empty()) {
    // Before the first poll has had a tick to be answered, the status would call a console
    // that nobody asked yet silent; the topic keeps what it had (the will, or nothing).
    if (table.polls > 0) publishStatus();
    // After the status, which tells the broker's other clients more: the subscriptions, which
    // each connection needs anew, and the configs, whose entities then find the status there
    // (on the first tick, what the topic kept).
    if (broker->status() == mqtt::Status::connected && announcedOn != broker->connections()) {
      broker->subscribe();
      announcedOn = broker->connections();
      if (!discovery.empty()) announce();
    } else if (announceAsked && broker->status() == mqtt::Status::connected &&
               clock.now() - *lastAnnounced >= kAnnounceInterval) {
      announce();
    }
  }
  if (notifier) {
    notifier->status(monitor::serviceSummary(settings.consoleHost, found.seen,
                                             broker->status() == mqtt::Status::connected));
    notifier->watchdog();
  }
  inputLines.flush();
  ignoredTestAlerts.flush();
  ignoredAcknowledgements.flush();
  for (base::LimitedLines* lines : {&statusFailures, &discoveryFailures, &testAlertFailures})
    lines->flush();
  poll.send(table);
}

Service::Service(asio::io_context& io, Settings settings, Surroundings surroundings)
    : parts_(std::make_unique<Parts>(io, std::move(settings), std::move(surroundings))) {}

Service::~Service() {
  // The parts that call back go first; what is still posted to the loop finds the stop.
  parts_->receiver.reset();
  parts_->broker.reset();
  parts_->stopping.request_stop();
}

std::optional<End> Service::start() {
  Parts& p = *parts_;
  const Settings& s = p.settings;
  // Refused here, not with the other settings, so that the line is told as the service's end:
  // an error under the journal.
  if (const auto verdict = checkTlsFiles(s); !verdict) {
    p.finish({2, verdict.error()});
    return p.end;
  }
  if ((!s.caFile.empty() || !s.certFile.empty() || !s.keyFile.empty()) && !usesTls(s)) {
    p.print("-mqttcafile, -mqttcert and -mqttkey are ignored: the MQTT broker address names no TLS",
            base::Level::warning);
  }
  if (auto end = p.listen()) return end;
  // Ready before anything that may wait (the broker), so that a broker that is down does not
  // fail the start; the status says what the service waits for.
  if (p.notifier) {
    p.notifier->ready();
    p.notifier->status(alert::waitingStatus(p.brokerName));
  }
  mqtt::Options options = brokerOptions(p.settings);
  // The acknowledgement beside the test alert: the two requests a person makes.
  if (!s.statusTopic.empty()) {
    auto& topics = options.subscriptions;
    const auto testAlert =
        std::find(topics.begin(), topics.end(), alert::testAlertTopic(s.statusTopic));
    topics.insert(testAlert == topics.end() ? topics.end() : testAlert + 1,
                  alert::acknowledgeTopic(s.statusTopic));
  }
  const std::stop_token stopped = p.stopping.get_token();
  options.onEvent = [&p, stopped](const mqtt::ConnectionEvent& event) {
    if (!stopped.stop_requested()) p.brokerEvent(event);
  };
  // Told as the failed attempt it is: paced, and its end told when a connection comes again.
  options.onTlsFilesProblem = [&p, stopped](const mqtt::TlsFilesProblem& problem) {
    if (stopped.stop_requested()) return;
    const std::string reason = describe(problem);
    p.brokerTrouble.goesOn([&] { return alert::cannotConnectLine(p.brokerName, reason); }, reason);
  };
  options.onMessage = [&p, stopped](const mqtt::Message& message) {
    if (p.watching && !stopped.stop_requested()) p.brokerMessage(message);
  };
  options.onSubscriptionRefused = [&p](const std::string& topic) {
    p.print(alert::subscriptionRefusedLine(topic), base::Level::warning);
  };
  options.onConnected = [&p, stopped] {
    if (!p.watching && !stopped.stop_requested()) p.beginWatching();
  };
  p.broker = std::make_unique<mqtt::Session>(p.io.get_executor(), std::move(options));
  if (const auto started = p.broker->start(); !started) {
    // The text names no address, so neither a password nor URL user information leaks.
    p.finish({2, started.error().message()});
    return p.end;
  }
  if (p.ownTicks) p.armTimer();
  return std::nullopt;
}

void Service::tick() {
  parts_->tick();
}

const std::optional<End>& Service::ended() const {
  return parts_->end;
}

bool Service::watching() const {
  return parts_->watching;
}

const console::Status& Service::table() const {
  return parts_->table;
}

udp::endpoint Service::receiveEndpoint() const {
  return parts_->receiver ? parts_->receiver->localEndpoint() : udp::endpoint();
}

End run(const Settings& settings) {
  // A log reader that goes away costs its lines, never the watch.
  std::signal(SIGPIPE, SIG_IGN);
  // One thread runs it all; only the resolver's own thread posts to it, never to a socket.
  asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  base::ServiceNotifier notifier(base::ServiceNotifier::settingsFromEnvironment());
  Service service(io, settings, Surroundings{.notifier = &notifier});
  if (auto end = service.start()) return *end;
  io.run();
  if (const auto& end = service.ended()) return *end;
  return {1, "The event loop stopped"};
}

}  // namespace service
