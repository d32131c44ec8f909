// Byte streams to a broker: TCP, TLS, WebSocket, Unix-domain, through proxies when the
// environment names them. Used by the session; knows nothing about MQTT packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "mqtt/deadline.h"
#include "mqtt/environment.h"
#include "mqtt/url.h"

namespace mqtt {

// One open connection to the broker. MQTT packets travel as bytes; over WebSocket each
// write is one binary message.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of `data`.
  virtual boost::asio::awaitable<base::Result<>> write(std::span<const std::uint8_t> data) = 0;
  // Reads at least one byte: how many.
  virtual boost::asio::awaitable<base::Result<std::size_t>> readSome(
      std::span<std::uint8_t> buffer) = 0;
  // Closes the connection at once; pending operations complete with an error.
  virtual void close() = 0;
  // The IP address at the other end of the TCP connection underneath; empty for a socket
  // that has none.
  virtual std::string peerAddress() const = 0;
};

// Passes when a connection to `url` may work; fails when it can never be opened, whatever the
// network does, saying why in a few words with the form expected (e.g. "no port
// (tcp://HOST:PORT)").
base::Verdict checkServer(const Url& url);

// Opens the transport that `url`'s scheme names, through the proxy the environment gives,
// TLS and WebSocket handshakes included; gives up with errc::connect_timeout when `deadline`
// passes. Errors: errc::unknown_protocol for a scheme outside the table, errc::missing_port for
// a TCP or TLS URL without a port, errc::proxy_failed when a proxy refuses (or a WebSocket
// proxy variable names no usable proxy), otherwise the socket's or TLS's own error. The
// deadline and close() act through handlers on the calling coroutine's executor, which must
// therefore run them one at a time (a single-threaded io_context or a strand). A TLS stream
// uses `tls`, or without it the system's trusted roots and no client certificate.
boost::asio::awaitable<base::Result<std::unique_ptr<Stream>>> openStream(
    const Url& url, const Environment& environment, Deadline deadline,
    const std::shared_ptr<boost::asio::ssl::context>& tls = nullptr);

}  // namespace mqtt
