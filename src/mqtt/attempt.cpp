#include "mqtt/attempt.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "mqtt/deadline.h"
#include "mqtt/errors.h"
#include "mqtt/transport_tcp.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A handshake that got as far as an open transport may be retried at the other level.
struct Handshake {
  bool opened = false;
  base::Result<Accepted> outcome;
};

base::Result<Bytes> connectPacket(const AttemptSettings& settings, int level) {
  const Options& options = settings.options;
  return encodeConnect({
      .level = level,
      .clientID = options.clientID,
      .username = settings.username,
      .password = settings.password,
      .keepAliveSeconds = static_cast<std::uint16_t>(
          std::clamp<std::int64_t>(options.keepAlive.count(), 0, 0xFFFF)),
      .will = options.will,
  });
}

// Sends CONNECT and reads the first packet: succeeds when it is a CONNACK that accepts.
awaitable<base::Result<>> exchangeConnect(Stream& stream, const Bytes& connect,
                                          PacketReader& reader) {
  if (auto written = co_await stream.write(connect); !written) co_return written;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    auto next = reader.next();
    if (!next) co_return next.error();
    if (*next) co_return checkConnack(**next);
    const auto read = co_await stream.readSome(buffer);
    if (!read) co_return read.error();
    reader.feed(std::span(buffer.data(), *read));
  }
}

// One connection at one protocol level, all of it within one connect time-out.
awaitable<Handshake> handshake(const AttemptSettings& settings, int level) {
  Handshake result;
  const auto deadline = Deadline::after(settings.options.connectTimeout, *settings.options.clock);
  auto opened =
      co_await openStream(settings.url, settings.options.environment, deadline, settings.tls);
  if (!opened || !*opened) {
    result.outcome = opened ? std::error_code(errc::protocol_error) : opened.error();
    co_return result;
  }
  result.opened = true;
  std::unique_ptr<Stream> stream = std::move(*opened);
  Accepted accepted;
  accepted.level = level;
  const auto connect = connectPacket(settings, level);
  base::Result<> exchanged;
  if (!connect) {
    exchanged = connect.error();
  } else {
    Stream* open = stream.get();  // clang 14 cannot capture a binding
    const auto inTime = co_await beforeDeadline(exchangeConnect(*open, *connect, accepted.reader),
                                                deadline, [open] { open->close(); });
    exchanged = inTime.value_or(base::Result<>(errc::connect_timeout));
  }
  if (!exchanged) {
    stream->close();
    result.outcome = exchanged.error();
    co_return result;
  }
  accepted.stream = std::move(stream);
  result.outcome = std::move(accepted);
  co_return result;
}

}  // namespace

awaitable<base::Result<Accepted>> attemptConnection(const AttemptSettings& settings, int level,
                                                    bool mayFallBack, std::stop_token stop) {
  Handshake result = co_await handshake(settings, level);
  if (!result.outcome && result.opened && mayFallBack && level == 4 && !stop.stop_requested()) {
    const std::error_code atLevel4 = result.outcome.error();
    result = co_await handshake(settings, 3);
    // A refusal at 3.1.1 that names another reason than the version is the one that counts.
    if (!result.outcome && atLevel4.category() == connackRefusal(1).category() &&
        atLevel4 != connackRefusal(1))
      result.outcome = atLevel4;
  }
  // A broker that takes the connection and then gives no session, such as an old address of
  // the name that still accepts TCP: the next attempt asks for the name again and goes past it.
  // Only once both levels were tried, so that the second goes where the first went.
  if (!result.outcome && result.opened)
    passOverTcpPath(co_await asio::this_coro::executor, settings.url, settings.options.environment);
  co_return std::move(result.outcome);
}

}  // namespace mqtt::detail
