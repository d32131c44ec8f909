// Alert delivery: the broker connection made from the options, and the alert itself.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "mqtt/client.h"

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
void sendMQTTAlert(mqtt::Client& client, const std::string& topic, const MQTTAlert& alert);

// The broker option as a URL: ":1883" stands for 127.0.0.1:1883, and an address without a
// scheme is reached over TCP. Parsing is left to the client.
std::string brokerURL(std::string_view broker);

// Connects to the broker, retrying every second without end and without output. An address
// that cannot be parsed ends the process with status 2. The client lives until the process
// ends.
mqtt::Client& newMQTTClient(const std::string& broker, const std::string& username,
                            const std::string& password, const std::string& clientID);
