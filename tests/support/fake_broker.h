// A scripted broker on 127.0.0.1 for what a real broker cannot be made to do: refuse one
// protocol level but accept another, leave PINGREQ unanswered, stop reading, answer CONNECT
// with something else, send packets nobody asked for.
#pragma once

// Built as the library mqtt_fake_broker, which the tests of the whole service use too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

using SteadyClock = std::chrono::steady_clock;

// Writes bytes to the client; false once the connection is gone or the broker is stopping.
using Send = std::function<bool(std::span<const std::uint8_t>)>;

struct Script {
  // CONNACK return code for the n-th connection (from 0) at a protocol level.
  std::function<std::uint8_t(int connection, int level)> connackCode = [](int, int) { return 0; };
  // The bytes that answer CONNECT on the n-th connection, in one write, instead of the
  // CONNACK above; empty: that CONNACK. The broker then goes on as after an accepting one.
  std::function<std::vector<std::uint8_t>(int connection)> connectReply;
  // Runs on a thread of its own once CONNECT is answered, while the broker goes on reading
  // (and answering pings): whatever it sends reaches the client unasked.
  std::function<void(int connection, const Send& send)> unasked;
  // Each SUBSCRIBE is answered with a SUBACK that gives every topic this return code; none:
  // SUBSCRIBE goes unanswered.
  std::optional<std::uint8_t> subackCode;
  bool answerPings = true;
  // Whether a PUBLISH at QoS 1 on the n-th connection gets its PUBACK; none: never.
  std::function<bool(int connection)> acknowledge;
  bool readAfterConnack = true;  // false: the broker never reads again, so writes back up
  int receiveBuffer = 0;         // SO_RCVBUF of accepted connections in bytes; 0: the default
};

// What the broker saw on one connection.
struct Seen {
  std::vector<std::uint8_t> connect;  // the whole CONNECT packet
  int level = 0;
  SteadyClock::time_point opened;
  std::vector<SteadyClock::time_point> pingreqs;
  std::size_t publishes = 0;
  std::vector<std::string> publishedTopics;  // in order
  std::vector<std::uint8_t> publishHeaders;  // each PUBLISH's first byte (DUP, QoS, RETAIN)
  std::vector<std::string> publishedPayloads;
  std::vector<std::string> subscribed;  // every SUBSCRIBE's topics, in order
  std::optional<SteadyClock::time_point> closed;
};

class FakeBroker {
 public:
  explicit FakeBroker(Script script);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  std::vector<Seen> seen() const;
  // Waits until `predicate(seen())` holds; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // Breaks every open connection, as a broker going away would.
  void dropAll();
  // Whether the broker is being destroyed; scripts that wait or loop should end then.
  bool stopping() const;

 private:
  void acceptLoop();
  void serve(int index, boost::asio::ip::tcp::socket& socket);

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace testing_support
