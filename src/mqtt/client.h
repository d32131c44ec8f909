// An MQTT 3.1.1 client (with the 3.1 fall-back) that keeps one connection to one broker
// alive, reconnecting by itself. QoS 0 publishing only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "mqtt/errors.h"

namespace mqtt {

using namespace std::chrono_literals;

// Reads an environment variable; tests substitute their own.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

// What the broker publishes for this client when its connection ends without a DISCONNECT
// (the process died, its host or network went dark).
struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;  // 0, 1 or 2
  bool retain = false;
};

struct Options {
  std::string server;                    // broker URL, e.g. tcp://127.0.0.1:1883
  std::string username;                  // empty: none
  std::string password;                  // empty: none; never sent without a user name
  std::string clientId;                  // always sent, also when empty
  std::chrono::seconds keepAlive = 30s;  // also the value sent in CONNECT
  std::chrono::seconds pingTimeout = 10s;
  std::chrono::seconds connectTimeout = 5s;
  std::chrono::seconds connectRetryInterval = 1s;
  std::chrono::seconds maxReconnectInterval = 600s;
  std::chrono::seconds publishHandoffTimeout = 30s;
  std::optional<Will> will;  // carried in every CONNECT; none when empty
  Environment environment = processEnvironment();
};

enum class Status { disconnected, connecting, connected, disconnecting, reconnecting };

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, retrying every connectRetryInterval without end, and returns once the broker
  // has accepted the connection. Returns errc::no_servers at once when the server URL
  // cannot be parsed. From then on the client keeps the connection up by itself. A second
  // call waits for the same first connection. `whileWaiting`, when set, is called on the
  // calling thread about once every `waitingInterval` for as long as the wait lasts, so that
  // a caller can show it is alive.
  std::error_code connect(const std::function<void()>& whileWaiting = {},
                          std::chrono::milliseconds waitingInterval = 1s);

  // Publishes one QoS 0 message and waits for the outcome: no error once written; an error
  // when the writer did not take it within publishHandoffTimeout, when the write failed, or
  // at once with errc::not_connected while the connection is down.
  std::error_code publish(std::string_view topic, std::span<const std::uint8_t> payload,
                          bool retain = false);

  Status status() const;
  int protocolLevel() const;  // 4, or 3 after the fall-back
  // How many connections the broker has accepted so far; it grows by one with every
  // reconnection, so a caller can tell that a fresh session has begun.
  std::uint64_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
