// One message, one datagram, one socket: nothing is kept between sends.

#include "osc/sender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "base/host.h"
#include "osc/address.h"
#include "osc/codec.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The local address to send from: "host" alone or "host:port".
base::Result<udp::endpoint> localEndpoint(const std::string& text) {
  const bool hasPort = splitHostPort(text).has_value();
  auto resolved = resolveUdp(hasPort ? text : base::hostAndPort(text, "0"), true);
  if (!resolved) return resolved.error();
  return resolved->front();
}

// A plain descriptor rather than an asio socket: an asio socket needs an io_context, whose
// set-up (an epoll instance and more) would cost more than the datagram itself.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The host as an address literal, parsed as the general path parses one (a dotted IPv4
// address, or an IPv6 address in brackets without a zone); nullopt for anything else, which
// takes the general path. This is the request's resolution, without joining a text first.
std::optional<udp::endpoint> literalDestination(const Client& client) {
  if (client.port < 0 || client.port > 65535) return std::nullopt;
  const auto port = static_cast<unsigned short>(client.port);
  const std::string& host = client.host;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return udp::endpoint(asio::ip::address_v4(ntohl(v4.s_addr)), port);
  }
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  // No IPv6 literal is longer than INET6_ADDRSTRLEN - 1 characters.
  char inner[INET6_ADDRSTRLEN];
  if (host.size() - 2 >= sizeof inner) return std::nullopt;
  std::memcpy(inner, host.data() + 1, host.size() - 2);
  inner[host.size() - 2] = '\0';
  asio::ip::address_v6::bytes_type bytes;
  if (::inet_pton(AF_INET6, inner, bytes.data()) != 1) return std::nullopt;
  return udp::endpoint(asio::ip::address_v6(bytes), port);
}

std::error_code lastError() {
  return {errno, std::system_category()};
}

}  // namespace

namespace {

// A fresh socket on an ephemeral port (or the local address asked for), connected to `remote`.
base::Result<Descriptor> openConnected(const udp::endpoint& remote,
                                       const std::string& localAddress) {
  Descriptor socket(::socket(remote.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return lastError();
  if (!localAddress.empty()) {
    auto local = localEndpoint(localAddress);
    if (!local) return local.error();
    const udp::endpoint& from = *local;
    if (::bind(socket.get(), from.data(), static_cast<socklen_t>(from.size())) != 0) {
      return lastError();
    }
  }
  if (::connect(socket.get(), remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    return lastError();
  }
  return socket;
}

std::error_code sendOn(const Descriptor& socket, std::span<const std::uint8_t> datagram) {
  ssize_t sent;
  do {
    sent = ::send(socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? lastError() : std::error_code();
}

}  // namespace

base::Result<udp::endpoint> destination(const Client& client) {
  if (auto literal = literalDestination(client)) return *literal;
  auto resolved = resolveUdp(client.host + ":" + std::to_string(client.port), false);
  if (!resolved) return resolved.error();
  return resolved->front();
}

base::Result<> send(const Client& client, const Message& message) {
  return sendDatagram(client, encodeMessage(message));
}

base::Result<> sendDatagram(const Client& client, std::span<const std::uint8_t> datagram) {
  const std::span<const std::uint8_t> one[] = {datagram};
  return sendDatagrams(client, one);
}

base::Result<> sendDatagrams(const Client& client,
                             std::span<const std::span<const std::uint8_t>> datagrams) {
  // Resolved once for each group of sockets open together, not for every datagram.
  std::error_code firstError;
  const std::size_t together = client.localAddress.empty() ? datagrams.size() : 1;
  for (std::size_t first = 0; first < datagrams.size(); first += together) {
    const auto group = datagrams.subspan(first, std::min(together, datagrams.size() - first));
    const auto resolved = destination(client);
    const std::error_code error =
        resolved ? sendDatagramsTo(*resolved, client.localAddress, group).error()
                 : resolved.error();
    if (error && !firstError) firstError = error;
  }
  return base::resultOf(firstError);
}

base::Result<> sendDatagramsTo(const udp::endpoint& to, const std::string& localAddress,
                               std::span<const std::span<const std::uint8_t>> datagrams) {
  std::error_code firstError;
  const auto failed = [&firstError](std::error_code error) {
    if (error && !firstError) firstError = error;
  };
  // A given local address may name a fixed port, which one socket at a time can hold: then
  // each socket is closed before the next is opened.
  const std::size_t together = localAddress.empty() ? datagrams.size() : 1;
  std::vector<std::optional<Descriptor>> sockets;
  sockets.reserve(together);
  for (std::size_t first = 0; first < datagrams.size(); first += together) {
    const auto group = datagrams.subspan(first, std::min(together, datagrams.size() - first));
    // All sockets first, so that the datagrams then leave back to back.
    for (std::size_t n = 0; n < group.size(); ++n) {
      auto socket = openConnected(to, localAddress);
      if (!socket) {
        failed(socket.error());
        sockets.emplace_back();
      } else {
        sockets.emplace_back(std::move(*socket));
      }
    }
    for (std::size_t n = 0; n < group.size(); ++n) {
      if (sockets[n]) failed(sendOn(*sockets[n], group[n]));
    }
    sockets.clear();
  }
  return base::resultOf(firstError);
}

}  // namespace osc
