#include "mqtt/attempt.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "mqtt/deadline.h"
#include "mqtt/errors.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A handshake that got as far as an open transport may be retried at the other level.
struct Handshake {
  bool opened = false;
  Attempt outcome;
};

std::optional<Bytes> connectPacket(const AttemptSettings& settings, int level) {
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

// Sends CONNECT and reads the first packet: no error when it is a CONNACK that accepts.
awaitable<std::error_code> exchangeConnect(Stream& stream, const Bytes& connect,
                                           PacketReader& reader) {
  if (auto writeError = co_await stream.write(connect)) co_return writeError;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    auto next = reader.next();
    if (auto* packet = std::get_if<Packet>(&next)) co_return checkConnack(*packet);
    if (auto* error = std::get_if<std::error_code>(&next)) co_return *error;
    const auto [readError, n] = co_await stream.readSome(buffer);
    if (readError) co_return readError;
    reader.feed(std::span(buffer.data(), n));
  }
}

// One connection at one protocol level, all of it within one connect time-out.
awaitable<Handshake> handshake(const AttemptSettings& settings, int level) {
  Handshake result;
  result.outcome.level = level;
  const auto deadline = std::chrono::steady_clock::now() + settings.options.connectTimeout;
  auto [openError, stream] =
      co_await openStream(settings.url, settings.options.environment, deadline, settings.tls);
  if (openError || !stream) {
    result.outcome.error = openError ? openError : std::error_code(errc::protocol_error);
    co_return result;
  }
  result.opened = true;
  std::error_code error = errc::packet_too_large;
  if (const auto connect = connectPacket(settings, level)) {
    Stream* open = stream.get();  // clang 14 cannot capture a binding
    const auto exchanged =
        co_await beforeDeadline(exchangeConnect(*open, *connect, result.outcome.reader), deadline,
                                [open] { open->close(); });
    error = exchanged.value_or(errc::connect_timeout);
  }
  if (error) {
    stream->close();
    result.outcome.error = error;
    co_return result;
  }
  result.outcome.stream = std::move(stream);
  co_return result;
}

}  // namespace

awaitable<Attempt> attemptConnection(const AttemptSettings& settings, int level, bool mayFallBack,
                                     const std::function<bool()>& stopped) {
  Handshake result = co_await handshake(settings, level);
  if (!result.outcome.stream && result.opened && mayFallBack && level == 4 && !stopped()) {
    const std::error_code atLevel4 = result.outcome.error;
    result = co_await handshake(settings, 3);
    // A refusal at 3.1.1 that names another reason than the version is the one that counts.
    if (!result.outcome.stream && atLevel4.category() == connackRefusal(1).category() &&
        atLevel4 != connackRefusal(1))
      result.outcome.error = atLevel4;
  }
  co_return std::move(result.outcome);
}

}  // namespace mqtt::detail
