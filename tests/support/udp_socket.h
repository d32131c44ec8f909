// A plain UDP socket for the tests: sends raw bytes and receives them with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace testing_support {

// host:port as an endpoint; host an address literal, IPv4 or IPv6.
boost::asio::ip::udp::endpoint endpoint(const std::string& host, int port);

// True once some UDP socket is bound to `port`, false on time-out. It reads the kernel's
// socket tables rather than trying a bind of its own, which could win the race and take the
// port from the receiver under test.
bool waitUntilBound(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
};

// A blocking UDP socket bound to host:port (port 0: any free one).
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& host = "127.0.0.1", int port = 0);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int port() const;
  boost::asio::ip::udp::endpoint local() const;
  void sendTo(const boost::asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes);
  void sendTo(const std::string& host, int port, const std::vector<std::uint8_t>& bytes);
  // The next datagram, or none when `timeout` passes first.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace testing_support
