// A UDP socket with time-outs, and captured standard output, for tests of the console side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace testing_support {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
};

// A plain blocking UDP socket bound to host:port (port 0: any free one).
class UdpSocket {
 public:
  UdpSocket(const std::string& host, int port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int port() const;
  void sendTo(const std::string& host, int port, const std::vector<std::uint8_t>& bytes);
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Everything written to file descriptor 1 between construction and text().
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  std::string text();  // ends the capture

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace testing_support
