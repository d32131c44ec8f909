// The Stream over any Asio byte stream (TCP, Unix-domain, TLS over TCP). Internal to the mqtt
// library.
#pragma once

#include <string>
#include <type_traits>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/transport_tcp.h"

namespace mqtt::detail {

// Adapts one Asio socket type to Stream, so that the session sees plain TCP, Unix-domain and TLS
// connections alike. Errors come back as values, because every operation completes through the
// nothrow token.
template <typename Socket>
class SocketStream final : public Stream {
 public:
  template <typename... Args>
  explicit SocketStream(Args&&... args) : socket_(std::forward<Args>(args)...) {}

  Socket& socket() { return socket_; }

  asio::awaitable<base::Result<>> write(std::span<const std::uint8_t> data) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), nothrow);
    if (ec) co_return std::error_code(ec);
    co_return base::Result<>();
  }

  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), nothrow);
    if (ec) co_return std::error_code(ec);
    co_return n;
  }

  // Closes the lowest layer directly, so a TLS stream ends without a closing handshake and nothing
  // here waits for the peer.
  void close() override {
    boost::system::error_code ignored;
    socket_.lowest_layer().close(ignored);
  }

  std::string peerAddress() const override {
    using Lowest = typename Socket::lowest_layer_type;
    // Decided at compile time: a Unix-domain endpoint has no address() to call, so that branch
    // must not be instantiated for it.
    if constexpr (std::is_same_v<typename Lowest::protocol_type, tcp>) {
      boost::system::error_code ec;
      const auto peer = socket_.lowest_layer().remote_endpoint(ec);
      if (!ec) return peer.address().to_string();
    }
    return {};
  }

 private:
  Socket socket_;
};

}  // namespace mqtt::detail
