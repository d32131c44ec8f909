// The receiver: the receive loop runs on the caller's thread, and every packet is handed to
// one dispatch thread of the server's own, so slow handlers never hold up receiving and a
// burst only lengthens that executor's queue. Bundles wait on timers, not on threads.

#include "osc/server.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "osc/codec.h"
#include "osc/sender.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The largest datagram UDP can carry; nothing arrives cut short.
constexpr std::size_t maxDatagram = 65535;

// Senders on a dual-stack socket arrive as ::ffff:a.b.c.d; they are shown as plain IPv4.
udp::endpoint plainSender(const udp::endpoint& from) {
  const auto address = from.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), from.port()};
  }
  return from;
}

// Binds the first endpoint. Every-address IPv4 is widened to both families where the host
// has IPv6, so the default listens on all local addresses.
std::error_code bindSocket(udp::socket& socket, const udp::endpoint& endpoint) {
  boost::system::error_code error;
  if (endpoint.address() == asio::ip::address(asio::ip::address_v4::any())) {
    socket.open(udp::v6(), error);
    if (!error) socket.set_option(asio::ip::v6_only(false), error);
    if (!error) socket.bind({asio::ip::address_v6::any(), endpoint.port()}, error);
    if (!error) return {};
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  socket.open(endpoint.protocol(), error);
  if (error) return error;
  socket.bind(endpoint, error);
  return error;
}

asio::awaitable<void> deliverBundle(const Dispatcher* dispatcher, Bundle bundle) {
  // The wait is fixed from the wall clock once, when the bundle comes up for dispatch.
  const auto delay = timeTagDelay(bundle.timeTag, std::chrono::system_clock::now());
  const auto executor = co_await asio::this_coro::executor;
  if (delay > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(executor, delay);
    auto [error] = co_await timer.async_wait(tuple);
    if (error) co_return;
  }
  for (const Message& message : bundle.messages) dispatcher->dispatch(message);
  for (Bundle& inner : bundle.bundles) {
    asio::co_spawn(executor, deliverBundle(dispatcher, std::move(inner)), asio::detached);
  }
}

struct Receiver {
  const ServerOptions& options;
  udp::socket& socket;
  asio::thread_pool& dispatch;
  ServerEnd end{ServerEnd::Phase::receive, {}};

  void handle(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
    if (options.acceptSender && !options.acceptSender(from)) return;
    DecodeResult decoded = decodePacket(datagram);
    if (auto* error = std::get_if<DecodeError>(&decoded)) {
      if (options.onMalformed) options.onMalformed(from, error->reason);
      return;
    }
    auto* packet = std::get_if<Packet>(&decoded);
    if (packet == nullptr || options.dispatcher == nullptr) return;
    const Dispatcher* dispatcher = options.dispatcher;
    if (auto* message = std::get_if<Message>(packet)) {
      asio::post(dispatch,
                 [dispatcher, message = std::move(*message)] { dispatcher->dispatch(message); });
    } else {
      asio::co_spawn(dispatch, deliverBundle(dispatcher, std::move(std::get<Bundle>(*packet))),
                     asio::detached);
    }
  }

  asio::awaitable<void> run() {
    // Reused: each datagram is decoded from exactly its own received bytes and copied out.
    std::vector<std::uint8_t> buffer(maxDatagram);
    asio::steady_timer pause(socket.get_executor());
    int transientInARow = 0;
    for (;;) {
      udp::endpoint from;
      auto [error, size] = co_await socket.async_receive_from(asio::buffer(buffer), from, tuple);
      if (error) {
        if (!isTransientReceiveError(error)) {
          end.error = error;
          co_return;
        }
        pause.expires_after(transientErrorPause(++transientInARow));
        co_await pause.async_wait(tuple);
        continue;
      }
      transientInARow = 0;
      handle({buffer.data(), size}, plainSender(from));
    }
  }
};

}  // namespace

bool isTransientReceiveError(const std::error_code& error) {
  // Compared as conditions, so the system's and the portable codes both count.
  return error == std::errc::interrupted || error == std::errc::too_many_files_open ||
         error == std::errc::too_many_files_open_in_system ||
         error == std::errc::resource_unavailable_try_again ||
         error == std::errc::operation_would_block || error == std::errc::timed_out;
}

std::chrono::milliseconds transientErrorPause(int consecutiveErrors) {
  constexpr std::chrono::milliseconds first{5};
  constexpr std::chrono::milliseconds longest{1000};
  std::chrono::milliseconds pause = first;
  for (int n = 1; n < consecutiveErrors && pause < longest; ++n) pause *= 2;
  return std::min(pause, longest);
}

ServerEnd listenAndServe(const ServerOptions& options) {
  auto resolved = resolveUdp(options.address, true);
  if (auto* error = std::get_if<std::error_code>(&resolved)) {
    return {ServerEnd::Phase::bind, *error};
  }
  asio::io_context io;
  udp::socket socket(io);
  if (auto error = bindSocket(socket, std::get<std::vector<udp::endpoint>>(resolved).front())) {
    return {ServerEnd::Phase::bind, error};
  }

  // Destroyed first, and so joined before anything the handlers might use goes away.
  asio::thread_pool dispatch(1);
  Receiver receiver{options, socket, dispatch};
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (options.stop.stop_possible()) {
    onStop.emplace(options.stop, std::function<void()>([&] {
                     asio::post(io, [&] {
                       boost::system::error_code ignored;
                       socket.close(ignored);
                     });
                   }));
  }
  asio::co_spawn(io, receiver.run(), asio::detached);
  io.run();
  onStop.reset();
  dispatch.stop();
  dispatch.join();
  return receiver.end;
}

}  // namespace osc
