// One message, one datagram, one socket: nothing is kept between sends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "osc/codec.h"
#include "osc/sender.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The local address to send from: "host" alone or "host:port".
std::variant<udp::endpoint, std::error_code> localEndpoint(const std::string& text) {
  const bool hasPort = std::holds_alternative<HostPort>(splitHostPort(text));
  auto resolved = resolveUdp(
      hasPort ? text : (text.find(':') != std::string::npos ? "[" + text + "]:0" : text + ":0"),
      true);
  if (auto* error = std::get_if<std::error_code>(&resolved)) return *error;
  return std::get<std::vector<udp::endpoint>>(resolved).front();
}

}  // namespace

std::error_code send(const Client& client, const Message& message) {
  const std::string address = client.host + ":" + std::to_string(client.port);
  auto resolved = resolveUdp(address, false);
  if (auto* error = std::get_if<std::error_code>(&resolved)) return *error;
  const udp::endpoint remote = std::get<std::vector<udp::endpoint>>(resolved).front();

  asio::io_context io;
  udp::socket socket(io);  // closed by its destructor on every path
  boost::system::error_code error;
  socket.open(remote.protocol(), error);
  if (error) return error;
  if (!client.localAddress.empty()) {
    auto local = localEndpoint(client.localAddress);
    if (auto* localError = std::get_if<std::error_code>(&local)) return *localError;
    socket.bind(std::get<udp::endpoint>(local), error);
    if (error) return error;
  }
  socket.connect(remote, error);
  if (error) return error;
  const std::vector<std::uint8_t> datagram = encodeMessage(message);
  socket.send(asio::buffer(datagram), 0, error);
  return error;
}

}  // namespace osc
