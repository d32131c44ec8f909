#include "mqtt/lookup.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/errors.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::asio::execution_context::id Lookups::id;

struct Lookups::Running {
  Running(const asio::any_io_executor& executor, std::string host, std::string port,
          base::Clock& clock)
      : host(std::move(host)),
        port(std::move(port)),
        clock(clock),
        resolver(executor),
        ended(executor) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  const std::string host;
  const std::string port;
  base::Clock& clock;  // that of the attempt that started it, which dates its answer
  tcp::resolver resolver;
  asio::steady_timer ended;  // cancelled when the lookup ends, which wakes whoever waits
  bool done = false;
  LookupResult result;
};

namespace {

// Returns when the lookup ends, or when the wait itself is cancelled.
asio::awaitable<bool> untilEnded(asio::steady_timer& ended, const bool& done) {
  if (!done) co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return done;
}

std::string keyOf(const std::string& host, const std::string& port) {
  // A port never holds a NUL, so the key cannot be read two ways.
  return host + '\0' + port;
}

}  // namespace

Lookups& lookupsOf(const asio::any_io_executor& executor) {
  return asio::use_service<Lookups>(asio::query(executor, asio::execution::context));
}

Lookups::Lookups(asio::execution_context& context)
    : service(context), state_(std::make_shared<State>()) {}

void Lookups::shutdown() {
  state_->running.reset();
}

void Lookups::forget(const std::string& host, const std::string& port) {
  state_->kept.erase(keyOf(host, port));
}

Place Lookups::place(const std::string& host, const std::string& port) const {
  const auto found = state_->places.find(keyOf(host, port));
  return found == state_->places.end() ? Place{} : found->second;
}

void Lookups::setPlace(const std::string& host, const std::string& port, Place place) {
  state_->places[keyOf(host, port)] = std::move(place);
}

void Lookups::passOver(const std::string& host, const std::string& port) {
  forget(host, port);
  Place& place = state_->places[keyOf(host, port)];
  place = {.next = place.pastConnected, .pastConnected = std::nullopt};
}

std::shared_ptr<Lookups::Running> Lookups::start(const asio::any_io_executor& executor,
                                                 const std::string& host, const std::string& port,
                                                 base::Clock& clock) {
  auto running = std::make_shared<Running>(executor, host, port, clock);
  state_->running = running;
  ++state_->started;
  running->resolver.async_resolve(
      host, port,
      [state = state_, running](const boost::system::error_code& error,
                                const tcp::resolver::results_type& results) {
        if (error) {
          running->result = LookupResult(std::error_code(error));
        } else {
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          running->result = std::move(endpoints);
        }
        running->done = true;
        running->ended.cancel();
        if (state->running == running) state->running.reset();
        // Kept even when nobody waits any more: the next attempt takes it. Stale answers of
        // other names go, so that what is kept stays one per name in use.
        const auto now = running->clock.now();
        std::erase_if(state->kept,
                      [&](const auto& entry) { return now - entry.second.at >= kLookupFreshness; });
        if (error != asio::error::operation_aborted)
          state->kept[keyOf(running->host, running->port)] = Kept{running->result, now};
      });
  return running;
}

asio::awaitable<LookupResult> Lookups::resolve(std::string host, std::string port,
                                               Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string key = keyOf(host, port);
  // An error is told once: the attempt after it looks the name up again.
  const auto taken = [&](LookupResult result) {
    if (!result) state_->kept.erase(key);
    return result;
  };
  for (;;) {
    if (const auto kept = state_->kept.find(key); kept != state_->kept.end()) {
      if (deadline.clock->now() - kept->second.at < kLookupFreshness)
        co_return taken(kept->second.result);
      state_->kept.erase(kept);
    }
    std::shared_ptr<Running> running = state_->running;
    if (!running) running = start(executor, host, port, *deadline.clock);
    const auto ended = co_await beforeDeadline(untilEnded(running->ended, running->done), deadline);
    if (!ended) co_return LookupResult(errc::connect_timeout);
    if (!*ended)
      co_return LookupResult(
          std::error_code(boost::system::error_code(asio::error::operation_aborted)));
    if (running->host == host && running->port == port) co_return taken(running->result);
    // Another name's lookup has ended: this one may start now.
  }
}

asio::awaitable<LookupResult> resolveWithin(std::string host, std::string port, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await lookupsOf(executor).resolve(std::move(host), std::move(port), deadline);
}

void forgetLookup(const asio::any_io_executor& executor, const std::string& host,
                  const std::string& port) {
  lookupsOf(executor).forget(host, port);
}

}  // namespace mqtt::detail
