// Sending one message as one datagram.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "osc/types.h"

namespace osc {

// An OSC peer: where messages go to, and the local address to send from (empty: any).
struct Client {
  std::string host;
  std::int64_t port = 0;
  std::string localAddress;
};

// Where a message to `client` goes, resolved anew: the first endpoint of "%s:%d" (host and
// port joined), as resolveUdp gives it. An address literal is parsed directly, with the same
// result, since the general path would cost more than the datagram.
base::Result<boost::asio::ip::udp::endpoint> destination(const Client& client);

// Resolves the destination anew, sends the message from a fresh socket connected to it on an
// ephemeral port, and closes the socket on every path.
base::Result<> send(const Client& client, const Message& message);

// The same for a datagram already encoded, sent as it is.
base::Result<> sendDatagram(const Client& client, std::span<const std::uint8_t> datagram);

// The same for several datagrams, each from a socket of its own: the destination is resolved
// anew once, the sockets are all opened first and the datagrams then sent back to back, in
// order, so that a peer answering each sends its answers close together. With a local
// address, which may name a fixed port, each socket is closed before the next is opened (and
// the destination resolved anew for each) instead. A datagram that fails does not stop the
// others; the first error is returned.
base::Result<> sendDatagrams(const Client& client,
                             std::span<const std::span<const std::uint8_t>> datagrams);

// As sendDatagrams, to a destination already resolved, from `localAddress` ("host" or
// "host:port"; empty: any): for a caller that resolves once and sends many times.
base::Result<> sendDatagramsTo(const boost::asio::ip::udp::endpoint& to,
                               const std::string& localAddress,
                               std::span<const std::span<const std::uint8_t>> datagrams);

}  // namespace osc
