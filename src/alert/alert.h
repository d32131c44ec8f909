// Alert delivery: the broker connection made from the options, and the alert itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mqtt/client.h"

// The broker client with the blocking calls that the monitor loop makes: a stand-in until the
// tick hands its packets to the asynchronous client without waiting.
class BlockingMQTTClient {
 public:
  explicit BlockingMQTTClient(mqtt::Options options);
  ~BlockingMQTTClient();
  BlockingMQTTClient(const BlockingMQTTClient&) = delete;
  BlockingMQTTClient& operator=(const BlockingMQTTClient&) = delete;

  // Starts connecting and waits for the first accepted connection, calling `whileWaiting`
  // about once a second meanwhile; errc::no_servers at once for a URL that cannot be parsed.
  std::error_code connect(const std::function<void()>& whileWaiting = {});
  // Publishes at QoS 0 and waits for the outcome.
  std::error_code publish(std::string_view topic, std::span<const std::uint8_t> payload,
                          bool retain = false);
  mqtt::Status status() const;
  std::uint64_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct MQTTAlert {
  std::string Level;      // "warning" or "error"
  std::string Message;    // alert texts joined by " | "
  std::string Component;  // always "audio/backuprecorder"
};

// The JSON form: {"level":...,"msg":...,"component":...}, no white space.
std::string marshalMQTTAlert(const MQTTAlert& alert);

// The line printed when publishing an alert failed.
std::string formatMQTTSendError(const std::error_code& error);

// Publishes once, QoS 0, not retained, and waits for the outcome; a failure is printed.
void sendMQTTAlert(BlockingMQTTClient& client, const std::string& topic, const MQTTAlert& alert);

// A text as a JSON string, quotes included, escaped as in the alert.
std::string quoteJSON(std::string_view text);

// The service's own status, retained on the status topic so that a newcomer sees it at once.
struct MQTTStatusSlot {
  std::int64_t Slot = 0;
  std::string State;                             // as the evaluation read it
  std::optional<std::int64_t> RemainingMinutes;  // whole minutes; empty while unknown
};
struct MQTTStatus {
  bool Online = true;
  std::string Console;  // "answering" or "silent"
  std::vector<MQTTStatusSlot> Slots;
  std::vector<std::string> Problems;  // reason kinds of the latest evaluation
};

// {"online":true,"console":"answering","slots":[{"slot":1,"state":"REC",
// "remaining_minutes":118},...],"problems":["FREE_SPACE_LOW"]}, no white space.
std::string marshalMQTTStatus(const MQTTStatus& status);

// The last will for a status topic: {"online":false}, retained, QoS 1.
mqtt::Will MQTTStatusWill(const std::string& topic);

// Remembers what was last published on the status topic, so that a status goes out once per
// change and once after every accepted connection.
struct MQTTStatusPublication {
  std::string payload;
  std::uint64_t connection = 0;  // the client's connections() it went out on
};

// Publishes `status` retained at QoS 0 when it differs from the last one or the client has
// connected anew since; nothing while the client is not connected (the reconnection brings
// it). A failed publish is printed once and not retried.
void sendMQTTStatus(BlockingMQTTClient& client, const std::string& topic, const MQTTStatus& status,
                    MQTTStatusPublication& last);

// The broker option as a URL: ":1883" stands for 127.0.0.1:1883, and an address without a
// scheme is reached over TCP. Parsing is left to the client.
std::string brokerURL(std::string_view broker);

// The broker option as a person would name it, without scheme or credentials:
// "broker.example:8883", "[::1]:1883", or a socket's path; empty when it cannot be parsed.
std::string MQTTBrokerName(std::string_view broker);

// Connects to the broker, retrying every second without end and without output. An address
// that cannot be parsed ends the process with status 2. The client lives until the process
// ends. `will`, when set, goes with every CONNECT; `whileWaiting` is called about once a
// second while start-up waits for the broker.
BlockingMQTTClient& newMQTTClient(const std::string& broker, const std::string& username,
                                  const std::string& password, const std::string& clientID,
                                  std::optional<mqtt::Will> will = std::nullopt,
                                  const std::function<void()>& whileWaiting = {});
