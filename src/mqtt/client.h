// An MQTT 3.1.1 client (with the 3.1 fall-back) that keeps one connection to one broker
// alive, reconnecting by itself. QoS 0 publishing, and QoS 0 subscriptions to exact topics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mqtt/environment.h"
#include "mqtt/errors.h"
#include "mqtt/tls_files.h"

namespace mqtt {

using namespace std::chrono_literals;

// What the broker publishes for this client when its connection ends without a DISCONNECT
// (the process died, its host or network went dark).
struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;  // 0, 1 or 2
  bool retain = false;
};

// What became of the connection, for a caller that tells its user; `reason` is in the user's
// terms (see failureReason) and never holds a password.
struct ConnectionEvent {
  enum class Kind {
    attemptFailed,  // an attempt to connect failed; another follows
    connected,      // the broker accepted a connection
    lost,           // an accepted connection ended; reconnecting follows
  };
  Kind kind;
  std::string reason;  // empty for connected
  // For lost: how long the connection had been accepted, and whether the broker ended it (it
  // closed or reset the connection), rather than a time-out or a failed write here.
  std::chrono::steady_clock::duration lasted{};
  bool endedByBroker = false;
  // For lost: the broker ended this connection and the one before it, and was there again at
  // once: the first attempt after the previous loss connected, and either it had no pause
  // before it, or this connection lasted under a second. That is how a second client with
  // the same client ID looks, each taking the other's place; a broker that restarts refuses
  // the attempt made at once after it went away, and keeps the next connection longer.
  bool likelySharedClientID = false;
};

// What a publish may give way to while packets wait for the writer, whose queue is bounded.
// Ordered: each gives way before the ones after it.
enum class Importance {
  expendable,  // gives way first, to anything
  latest,      // stands in for the one still waiting on its topic; gives way to essential ones
  essential,   // never gives way; worth an attempt at once while a reconnection pause runs
};

// A message the broker delivered on one of the client's subscriptions.
struct Message {
  std::string topic;
  std::string payload;
  // Set on a retained message that the broker sends because the subscription is new; a
  // message published while subscribed arrives without it.
  bool retained = false;
};

struct Options {
  std::string server;                    // broker URL, e.g. tcp://127.0.0.1:1883
  std::string username;                  // empty: none
  std::string password;                  // empty: none; never sent without a user name
  std::string clientID;                  // always sent, also when empty
  std::chrono::seconds keepAlive = 30s;  // also the value sent in CONNECT
  std::chrono::seconds pingTimeout = 10s;
  std::chrono::seconds connectTimeout = 5s;
  std::chrono::seconds connectRetryInterval = 1s;
  std::chrono::seconds maxReconnectInterval = 600s;
  std::chrono::seconds publishHandoffTimeout = 30s;
  // A write that takes longer counts as a loss of the connection: a broker that stops reading
  // must not hold the client's packets for ever.
  std::chrono::seconds writeTimeout = 30s;
  // What may wait for the writer. The service's steady traffic is one status, one set of
  // eight discovery configs (about 1 KiB each) and an alert or two a second; a broker that
  // reads nothing for the 30 s hand-off time-out leaves at most some 40 packets, 24 KiB,
  // waiting. Past these, what matters less gives way (Importance).
  std::size_t maxQueuedPackets = 64;
  std::size_t maxQueuedBytes = 64 * 1024;
  std::optional<Will> will;  // carried in every CONNECT; none when empty
  Environment environment = processEnvironment();
  // Called on the executor after each accepted connection, before anything else is written
  // on it; what it publishes goes out first.
  std::function<void()> onConnected;
  // Called on the executor for each outcome: every failed attempt, every accepted connection
  // (before onConnected), every loss.
  std::function<void(const ConnectionEvent&)> onEvent;
  // Subscribed at QoS 0 by subscribe(). None: no SUBSCRIBE is ever sent.
  std::vector<std::string> subscriptions;
  // Called on the executor for each message on one of `subscriptions`; messages on any other
  // topic are dropped.
  std::function<void(const Message&)> onMessage;
  // Called on the executor for each topic whose subscription the broker refused.
  std::function<void(const std::string& topic)> onSubscriptionRefused;
  TlsFiles tls;  // used only when the server URL names TLS
  // Called on the executor when a connection attempt fails because the TLS files cannot be
  // used (the attempt is retried as any failed one); once per change of the problem, and
  // again after the files were usable in between.
  std::function<void(const TlsFilesProblem&)> onTlsFilesProblem;
};

enum class Status { disconnected, connecting, connected, disconnecting, reconnecting };

// All of the client's work runs on the executor it is given, which must run one handler at a
// time (the service's single-threaded io_context); it starts no thread of its own, and every
// call, status() included, belongs on that executor's thread. Destroy it before the executor's
// context.
class Client {
 public:
  Client(boost::asio::any_io_executor executor, Options options);
  // Cancels everything it started; no callback of it runs afterwards.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Parses the server URL and begins connecting in the background, retrying every
  // connectRetryInterval until the broker accepts, then keeps the connection up by itself
  // (reconnecting after a loss on the back-off schedules). Returns without waiting:
  // errc::no_servers, with nothing started, when the URL cannot be parsed. A second call
  // does nothing.
  std::error_code start();

  // Hands one QoS 0 PUBLISH to the writer and returns at once. `done` runs later, exactly
  // once, on the executor: no error once written; errc::publish_timeout when the writer did
  // not take it within publishHandoffTimeout, or its write did not end within writeTimeout;
  // the write's error; errc::not_connected while the connection is down (or when it is lost
  // before the writer took the packet); errc::packet_too_large when it cannot be encoded;
  // errc::superseded or errc::queue_full when it gave way in the bounded queue (Importance).
  // An essential publish while a reconnection pause runs ends the pause: it waits for one
  // attempt made at once (or for the attempt already under way), goes out on the connection
  // that attempt makes, and fails with errc::not_connected if it makes none.
  // The payload is a string_view, as the will's and a received message's are strings: what
  // is published and received is text, and a string holds any bytes as well.
  void publish(std::string_view topic, std::string_view payload, bool retain, Importance importance,
               std::function<void(std::error_code)> done);

  // Hands the SUBSCRIBE for Options::subscriptions to the writer, behind what was handed over
  // before: once per connection, nothing while the connection is down. The session is clean,
  // so the broker forgets subscriptions with every connection: call it after each one
  // (connections() tells), once what matters more is on its way.
  void subscribe();

  Status status() const;
  int protocolLevel() const;  // 4, or 3 after the fall-back
  // How many connections the broker has accepted so far; it grows by one with every
  // reconnection, so a caller can tell that a fresh session has begun.
  std::uint64_t connections() const;
  // What waits for the writer now, for tests and figures: packets and bytes.
  std::size_t queuedPackets() const;
  std::size_t queuedBytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with its coroutines, which may outlive the client
};

}  // namespace mqtt
