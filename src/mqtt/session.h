// An MQTT 3.1.1 session (with the 3.1 fall-back) that keeps one connection to one broker
// alive, reconnecting by itself. QoS 0 publishing, and QoS 0 subscriptions to exact topics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "mqtt/errors.h"
#include "mqtt/options.h"

namespace mqtt {

// All of the session's work runs on the executor it is given, which must run one handler at a
// time (the service's single-threaded io_context); it starts no thread of its own, and every
// call, status() included, belongs on that executor's thread. Destroy it before the executor's
// context.
class Session {
 public:
  Session(boost::asio::any_io_executor executor, Options options);
  // Cancels everything it started; no callback of it runs afterwards.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Parses the server URL and begins connecting in the background, retrying every
  // connectRetryInterval until the broker accepts, then keeps the connection up by itself
  // (reconnecting after a loss on the back-off schedules). Returns without waiting:
  // errc::no_servers, with nothing started, when the URL cannot be parsed. A second call
  // does nothing.
  base::Result<> start();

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
  //
  // At QoS::atLeastOnce `done` waits for the broker's PUBACK instead, which is due within
  // acknowledgeTimeout of the write (else the connection counts as lost). Until then the
  // publish is kept, within maxQueuedPackets, across losses and attempts that fail: each new
  // connection sends it again first (with DUP once it was written), and an essential one
  // made while the connection is down asks for an attempt at once, as at QoS 0. It fails with
  // errc::not_acknowledged when a newer publish on its topic, of no lesser importance, comes
  // first, or when giveUpUnacknowledged passes; with errc::queue_full or errc::superseded
  // when it gives way; with errc::not_connected only when handed over while the connection
  // is down and it is not essential.
  void publish(std::string_view topic, std::string_view payload, bool retain, Importance importance,
               std::function<void(std::error_code)> done, QoS qos = QoS::atMostOnce);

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
  std::shared_ptr<Impl> impl_;  // shared with its coroutines, which may outlive the session
};

}  // namespace mqtt
