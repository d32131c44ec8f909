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
  Running(const asio::any_io_executor& executor, std::string host, std::string port)
      : host(std::move(host)), port(std::move(port)), resolver(executor), ended(executor) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  const std::string host;
  const std::string port;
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

}  // namespace

Lookups::Lookups(asio::execution_context& context)
    : service(context),
      running_(std::make_shared<std::shared_ptr<Running>>()),
      started_(std::make_shared<std::uint64_t>(0)) {}

void Lookups::shutdown() {
  running_->reset();
}

std::shared_ptr<Lookups::Running> Lookups::start(const asio::any_io_executor& executor,
                                                 const std::string& host, const std::string& port) {
  auto running = std::make_shared<Running>(executor, host, port);
  *running_ = running;
  ++*started_;
  running->resolver.async_resolve(
      host, port,
      [slot = running_, running](const boost::system::error_code& error,
                                 const tcp::resolver::results_type& results) {
        if (error) {
          running->result = std::error_code(error);
        } else {
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          running->result = std::move(endpoints);
        }
        running->done = true;
        running->ended.cancel();
        if (*slot == running) slot->reset();
      });
  return running;
}

asio::awaitable<LookupResult> Lookups::resolve(std::string host, std::string port,
                                               Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Running> running = *running_;
    if (!running) running = start(executor, host, port);
    const auto ended = co_await beforeDeadline(untilEnded(running->ended, running->done), deadline);
    if (!ended) co_return errc::connect_timeout;
    if (!*ended)
      co_return std::error_code(boost::system::error_code(asio::error::operation_aborted));
    if (running->host == host && running->port == port) co_return running->result;
    // Another name's lookup has ended: this one may start now.
  }
}

asio::awaitable<LookupResult> resolveWithin(std::string host, std::string port, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  Lookups& lookups = asio::use_service<Lookups>(asio::query(executor, asio::execution::context));
  co_return co_await lookups.resolve(std::move(host), std::move(port), deadline);
}

}  // namespace mqtt::detail
