// The tasks of one accepted connection, all on the session's executor.
#include "mqtt/connection_tasks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/deadline.h"
#include "mqtt/errors.h"
#include "mqtt/nothrow.h"
#include "mqtt/packets.h"
#include "mqtt/receive.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using asio::awaitable;

ConnectionTasks::ConnectionTasks(const Options& options, SessionState& state, std::stop_token stop,
                                 Complete complete)
    : options_(options),
      clock_(*options.clock),
      state_(state),
      stop_(std::move(stop)),
      complete_(std::move(complete)) {}

awaitable<std::error_code> ConnectionTasks::serve(std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  co_await (readLoop(c) && writeLoop(c) && keepAliveLoop(c) && handoffLoop(c) &&
            acknowledgeLoop(c));
  for (Outgoing& item : c->queue.takeAll()) complete_(std::move(item.done), errc::not_connected);
  state_.stopped();
  co_return lossReason_;
}

void ConnectionTasks::lose(std::error_code why) {
  if (!state_.lose()) return;
  lossReason_ = why;
  Connection& c = *state_.connection();
  c.stream->close();
  c.writerWake.cancel();
  c.keepAliveTimer.cancel();
  c.handoffTimer.cancel();
  c.acknowledgeTimer.cancel();
}

// Frames packets and hands each to its handler; a framing error, an announced length above
// the bound, or a packet that breaks its kind's rules is a loss.
awaitable<void> ConnectionTasks::readLoop(std::shared_ptr<Connection> c) {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    for (;;) {
      auto next = c->reader.next();
      if (!next) {
        lose(next.error());
        co_return;
      }
      if (!*next) break;
      c->lastRead = clock_.now();
      if (const auto received = receive(*c, **next, options_); !received) {
        lose(received.error());
        co_return;
      }
      if (stop_.stop_requested()) co_return;
    }
    if (!state_.connected()) co_return;
    const auto read = co_await c->stream->readSome(buffer);
    if (!read || !state_.connected()) {
      lose(read ? std::error_code(errc::not_connected) : read.error());
      co_return;
    }
    c->reader.feed(std::span(buffer.data(), *read));
  }
}

// Writes the queue in order, each packet within writeTimeout.
awaitable<void> ConnectionTasks::writeLoop(std::shared_ptr<Connection> c) {
  while (state_.connected()) {
    if (c->queue.empty()) {
      c->writerWake.expires_at(asio::steady_timer::time_point::max());
      co_await c->writerWake.async_wait(nothrow);
      continue;
    }
    Outgoing item = c->queue.popFront();
    if (item.ping && c->ping) c->ping->stage = Ping::Stage::writing;
    // Its PUBACK may be read before the write's own completion runs: it is awaited from now,
    // and due once written.
    if (item.acknowledgedBy != 0)
      c->unacknowledged.push_back({item.acknowledgedBy, base::Clock::time_point::max()});
    Stream* stream = c->stream.get();
    // A write that overruns is the loss's reason, not the aborted read that closing causes.
    const auto written = co_await beforeDeadline(
        stream->write(item.bytes), Deadline::after(options_.writeTimeout, clock_), [this, stream] {
          lose(errc::publish_timeout);
          stream->close();
        });
    const std::error_code ec = written ? written->error() : std::error_code(errc::publish_timeout);
    complete_(std::move(item.done), ec);
    if (ec) {
      lose(ec);
      co_return;
    }
    c->lastWrite = clock_.now();
    if (item.ping) onPingreqWritten(*c);
    // Only the last write can be waiting, so it is last, and first only when alone.
    if (item.acknowledgedBy != 0 && !c->unacknowledged.empty() &&
        c->unacknowledged.back().packetId == item.acknowledgedBy) {
      c->unacknowledged.back().dueBy = c->lastWrite + options_.acknowledgeTimeout;
      if (c->unacknowledged.size() == 1) c->acknowledgeTimer.cancel();
    }
  }
}

// When the keep-alive task next acts: a PINGREQ once every keepAlive, counted from the last
// PINGRESP (or the CONNACK), whatever else was read or written meanwhile, since a broker that
// passes on its own traffic may long have stopped reading ours; and with a ping out, its
// time-out.
base::Clock::time_point ConnectionTasks::keepAliveDue(const Connection& c) const {
  if (c.ping) return c.ping->queuedAt + options_.pingTimeout;
  return c.lastPingAnswer + options_.keepAlive;
}

// Wakes at keepAliveDue; an answered ping re-arms the timer.
awaitable<void> ConnectionTasks::keepAliveLoop(std::shared_ptr<Connection> c) {
  if (options_.keepAlive.count() == 0) co_return;
  while (state_.connected()) {
    c->keepAliveTimer.expires_after(keepAliveDue(*c) - clock_.now());
    auto [error] = co_await c->keepAliveTimer.async_wait(nothrow);
    if (!state_.connected()) co_return;
    if (error) continue;  // re-armed
    const auto now = clock_.now();
    if (now < keepAliveDue(*c)) continue;  // woken early
    if (c->ping) {
      lose(errc::ping_timeout);
      co_return;
    }
    c->ping = Ping{.queuedAt = now};
    pushControl(*c, Outgoing{.bytes = encodePingreq(), .ping = true});
  }
}

// Fails each packet the writer has not taken by its hand-off deadline. The deadlines are
// in queue order, so only the front's is looked at; a timer that fires early, because the
// front was taken, finds nothing due and waits for the new front. A control packet that
// waited that long means the connection is not moving: a loss.
awaitable<void> ConnectionTasks::handoffLoop(std::shared_ptr<Connection> c) {
  while (state_.connected()) {
    if (c->queue.empty())
      c->handoffTimer.expires_at(asio::steady_timer::time_point::max());
    else
      c->handoffTimer.expires_after(c->queue.front().handoffDeadline - clock_.now());
    co_await c->handoffTimer.async_wait(nothrow);
    if (!state_.connected()) co_return;
    bool stuckControl = false;
    for (Outgoing& item : c->queue.takeExpired(clock_.now())) {
      stuckControl = stuckControl || item.control;
      complete_(std::move(item.done), errc::publish_timeout);
    }
    if (stuckControl) {
      lose(errc::publish_timeout);
      co_return;
    }
  }
}

// A QoS 1 publish written and not acknowledged in time means the broker does not take what it
// is sent: a loss, after which the session tries again (on the next broker of a list). The
// PUBACKs are due in the order written, so only the first is looked at.
awaitable<void> ConnectionTasks::acknowledgeLoop(std::shared_ptr<Connection> c) {
  while (state_.connected()) {
    if (c->unacknowledged.empty() ||
        c->unacknowledged.front().dueBy == base::Clock::time_point::max())
      c->acknowledgeTimer.expires_at(asio::steady_timer::time_point::max());
    else
      c->acknowledgeTimer.expires_after(c->unacknowledged.front().dueBy - clock_.now());
    co_await c->acknowledgeTimer.async_wait(nothrow);
    if (!state_.connected()) co_return;
    if (!c->unacknowledged.empty() && clock_.now() >= c->unacknowledged.front().dueBy) {
      lose(errc::puback_timeout);
      co_return;
    }
  }
}

void ConnectionTasks::wakeFor(Connection& c, bool wasEmpty) {
  c.writerWake.cancel();
  if (wasEmpty) c.handoffTimer.cancel();  // a new front, with the earliest deadline
}

void ConnectionTasks::pushControl(Connection& c, Outgoing item) {
  const bool wasEmpty = c.queue.empty();
  item.handoffDeadline = clock_.now() + options_.publishHandoffTimeout;
  c.queue.pushControl(std::move(item));
  wakeFor(c, wasEmpty);
}

void ConnectionTasks::enqueue(Connection& c, Outgoing item) {
  const bool wasEmpty = c.queue.empty();
  c.queue.push(std::move(item), [this](Outgoing& gaveWay, std::error_code why) {
    complete_(std::move(gaveWay.done), why);
  });
  if (!c.queue.empty()) wakeFor(c, wasEmpty);
}

}  // namespace mqtt::detail
