/*
 * Wraps a Boost.Asio UDP socket in blocking calls; its io_context is never run, as no asynchronous
 * operation is started. Sends go straight to the socket, while receive() polls the native handle
 * first to get its time limit. waitUntilBound() needs no socket: it rereads the kernel's tables
 * every 5 ms until the port shows up.
 */
#include "support/udp_socket.h"

#include <cstdio>
#include <string_view>
#include <thread>

#include <poll.h>

#include "support/socket_table.h"

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint endpoint(const std::string& host, int port) {
  return {asio::ip::make_address(host), static_cast<unsigned short>(port)};
}

bool waitUntilBound(int port, std::chrono::milliseconds timeout) {
  char wanted[8];
  // The port is matched as four upper-case hex digits at the end of the local address: 2223
  // becomes ":08AF", whatever address it is bound to.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      for (const SocketRow& row : socketTable(table)) {
        if (std::string_view(row.local).ends_with(wanted)) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

UdpSocket::UdpSocket(const std::string& host, int port) : socket_(io_) {
  const udp::endpoint at = endpoint(host, port);
  socket_.open(at.protocol());
  socket_.bind(at);
}

int UdpSocket::port() const {
  return socket_.local_endpoint().port();
}

udp::endpoint UdpSocket::local() const {
  return socket_.local_endpoint();
}

void UdpSocket::sendTo(const udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
  socket_.send_to(asio::buffer(bytes), to);
}

void UdpSocket::sendTo(const std::string& host, int port, const std::vector<std::uint8_t>& bytes) {
  sendTo(endpoint(host, port), bytes);
}

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds timeout) {
  pollfd ready{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
  // A time-out and a poll error both end as no datagram.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Room for any UDP payload, so none is cut; the resize below trims it, and an empty datagram
  // yields empty bytes rather than nullopt.
  Datagram datagram{std::vector<std::uint8_t>(65535), {}};
  boost::system::error_code error;
  const std::size_t size =
      socket_.receive_from(asio::buffer(datagram.bytes), datagram.from, 0, error);
  if (error) return std::nullopt;
  datagram.bytes.resize(size);
  return datagram;
}

}  // namespace testing_support
