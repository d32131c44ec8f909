// One connection attempt, read top to bottom as the protocol has it: open the transport (with
// its proxy, TLS and WebSocket handshakes), send CONNECT, read CONNACK, and fall back to 3.1
// once when no level has been accepted yet. Internal to the mqtt library.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace mqtt::detail {

// What an attempt connects with; everything it refers to outlives the attempt.
struct AttemptSettings {
  const Url& url;
  const Options& options;
  std::string_view username;  // the URL's user information, or else the options'
  std::string_view password;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: no TLS, or the system's roots
};

// A connection the broker accepted.
struct Accepted {
  std::unique_ptr<Stream> stream;
  PacketReader reader;  // may already hold bytes that came after CONNACK
  int level = 4;        // the level the broker accepted
};

// Connects at `level`; when the broker does not accept it, `mayFallBack` is true and the
// level is 4, once more at level 3, unless `stop` says the session is gone by then. The
// error says why the broker did not accept.
boost::asio::awaitable<base::Result<Accepted>> attemptConnection(const AttemptSettings& settings,
                                                                 int level, bool mayFallBack,
                                                                 std::stop_token stop);

}  // namespace mqtt::detail
