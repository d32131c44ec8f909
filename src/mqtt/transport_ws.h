// WebSocket (ws) and WebSocket over TLS (wss) over the TCP path. Internal to the mqtt library.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "mqtt/transport_tcp.h"

namespace mqtt::detail {

// `tls` is the context of the TLS stream under the WebSocket one; none means plain ws.
asio::awaitable<OpenResult> openWebSocketStream(const Url& url,
                                                const std::shared_ptr<asio::ssl::context>& tls,
                                                const Environment& environment, Deadline deadline);

}  // namespace mqtt::detail
