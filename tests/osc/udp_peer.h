// A plain UDP socket for the tests: sends raw bytes and receives them with a time limit.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

inline udp::endpoint endpoint(const std::string& host, int port) {
  return {asio::ip::make_address(host), static_cast<unsigned short>(port)};
}

// True once some UDP socket is bound to `port`, false on time-out. It reads the kernel's
// socket tables rather than trying a bind of its own, which could win the race and take the
// port from the receiver under test.
inline bool waitUntilBound(const std::string& /*host*/, int port,
                           std::chrono::milliseconds timeout = 5s) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        // "  sl  local_address rem_address ...": the local address is the second field.
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if ((local + " ").find(wanted) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class UdpPeer {
 public:
  // Bound to host on a port of the system's choice (or the given one).
  explicit UdpPeer(const std::string& host = "127.0.0.1", int port = 0) : socket_(io_) {
    socket_.open(endpoint(host, port).protocol());
    socket_.bind(endpoint(host, port));
  }
  udp::endpoint local() const { return socket_.local_endpoint(); }

  void sendTo(const udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), to);
  }

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    udp::endpoint from;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = 5s) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram datagram{std::vector<std::uint8_t>(65535), {}};
    boost::system::error_code error;
    const std::size_t size =
        socket_.receive_from(asio::buffer(datagram.bytes), datagram.from, 0, error);
    if (error) return std::nullopt;
    datagram.bytes.resize(size);
    return datagram;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

}  // namespace testing_support
