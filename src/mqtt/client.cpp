// The session: connection attempts with the 3.1 fall-back, the start-up loop, and the three
// tasks of a live connection (reader, writer, keep-alive), all on the client's own thread.

#include "mqtt/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/backoff.h"
#include "mqtt/packets.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"
#include "mqtt/watchdog.h"

namespace mqtt {

namespace asio = boost::asio;
using asio::awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A timer used as an event: waiters sleep until it is cancelled (or expires).
void wake(asio::steady_timer& timer) {
  timer.cancel();
}

// One packet handed to the writer, and what became of it.
struct Outgoing {
  Outgoing(const asio::any_io_executor& executor, Bytes packet)
      : bytes(std::move(packet)), changed(executor, SteadyClock::time_point::max()) {}
  Bytes bytes;
  bool taken = false;  // the writer has it
  bool done = false;   // written, or given up
  std::error_code result;
  asio::steady_timer changed;  // woken on each change of taken or done
};

// A connection the broker has accepted, shared by its three tasks.
struct Connection {
  Connection(const asio::any_io_executor& executor, std::unique_ptr<Stream> s, PacketReader r)
      : stream(std::move(s)),
        reader(std::move(r)),
        writerWake(executor, SteadyClock::time_point::max()),
        keepAliveTimer(executor) {}
  std::unique_ptr<Stream> stream;
  PacketReader reader;  // may already hold bytes that came after CONNACK
  std::deque<std::shared_ptr<Outgoing>> queue;
  asio::steady_timer writerWake;
  asio::steady_timer keepAliveTimer;
  SteadyClock::time_point lastWrite, lastRead;
  std::optional<SteadyClock::time_point> pingSentAt;  // a ping is outstanding
};

// Where the session stands, and the connection that goes with it: there is one exactly while
// connected or disconnecting. Each move below is one row of the session's table; failed
// attempts leave the state as it is. Moved on the client's thread (the first move before that
// thread has work); status() may be read from any thread.
class SessionState {
 public:
  Status status() const { return status_; }
  bool connected() const { return status_ == Status::connected; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // disconnected -(connect)-> connecting
  void connect() {
    assert(status_ == Status::disconnected);
    status_ = Status::connecting;
  }
  // connecting or reconnecting -(an attempt succeeds)-> connected
  void accepted(std::shared_ptr<Connection> connection) {
    assert(status_ == Status::connecting || status_ == Status::reconnecting);
    connection_ = std::move(connection);
    status_ = Status::connected;
  }
  // connected -(read or write failure, ping time-out)-> disconnecting. False when the
  // connection was already lost, so that only the first failure acts.
  bool lose() {
    if (status_ != Status::connected) return false;
    status_ = Status::disconnecting;
    return true;
  }
  // disconnecting -(the tasks have stopped)-> reconnecting
  void stopped() {
    assert(status_ == Status::disconnecting);
    connection_.reset();
    status_ = Status::reconnecting;
  }

 private:
  std::atomic<Status> status_{Status::disconnected};
  std::shared_ptr<Connection> connection_;
};

struct Handshake {
  bool opened = false;             // the transport was open; a fall-back may follow
  std::unique_ptr<Stream> stream;  // set when the broker accepted
  PacketReader reader;
};

}  // namespace

struct Client::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        work(asio::make_work_guard(io)),
        loss(lossBackoff(options.maxReconnectInterval)),
        retry(retryBackoff(options.maxReconnectInterval)) {
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Orders a connect() that has just left its critical section before what follows.
    { std::lock_guard lock(connectMutex); }
    io.stop();
    thread.join();
  }

  asio::any_io_executor executor() { return io.get_executor(); }

  awaitable<void> sleepFor(std::chrono::nanoseconds pause) {
    asio::steady_timer timer(executor(), pause);
    co_await timer.async_wait(nothrow);
  }

  // Sends CONNECT and reads the first packet: true when it is a CONNACK that accepts.
  awaitable<bool> exchangeConnect(Stream& stream, const Bytes& connect, PacketReader& reader) {
    const std::error_code written = co_await stream.write(connect);
    if (written) co_return false;
    std::array<std::uint8_t, 512> buffer{};
    for (;;) {
      auto next = reader.next();
      if (auto* packet = std::get_if<Packet>(&next)) co_return !checkConnack(*packet);
      if (std::holds_alternative<std::error_code>(next)) co_return false;
      const auto [readError, n] = co_await stream.readSome(buffer);
      if (readError) co_return false;
      reader.feed(std::span(buffer.data(), n));
    }
  }

  // One connection at one protocol level, all of it within one connect time-out.
  awaitable<Handshake> handshake(int level) {
    Handshake result;
    const auto deadline = SteadyClock::now() + options.connectTimeout;
    auto [openError, stream] = co_await openStream(*url, options.environment, deadline);
    if (openError || !stream) co_return result;
    result.opened = true;
    std::optional<WillFields> will;
    if (options.will) {
      will = WillFields{
          .topic = options.will->topic,
          .payload = std::span(reinterpret_cast<const std::uint8_t*>(options.will->payload.data()),
                               options.will->payload.size()),
          .qos = options.will->qos,
          .retain = options.will->retain,
      };
    }
    const auto connect = encodeConnect({
        .level = level,
        .clientId = options.clientId,
        .username = username,
        .password = password,
        .keepAliveSeconds = static_cast<std::uint16_t>(
            std::clamp<std::int64_t>(options.keepAlive.count(), 0, 0xFFFF)),
        .will = will,
    });
    bool accepted = false;
    if (connect) {
      Stream* open = stream.get();  // clang 14 cannot capture a binding
      detail::Watchdog watchdog(executor(), deadline, [open] { open->close(); });
      accepted = co_await exchangeConnect(*stream, *connect, result.reader);
    }
    if (!accepted) {
      stream->close();
      co_return result;
    }
    result.stream = std::move(stream);
    co_return result;
  }

  // One attempt: the level in use, and once level 3 when no level has ever been accepted.
  awaitable<bool> attempt() {
    int level = protocolLevel.load();
    Handshake result = co_await handshake(level);
    if (!result.stream && result.opened && !everConnected && level == 4) {
      level = 3;
      result = co_await handshake(level);
    }
    if (!result.stream) co_return false;
    everConnected = true;
    protocolLevel = level;
    auto c = std::make_shared<Connection>(executor(), std::move(result.stream),
                                          std::move(result.reader));
    c->lastWrite = c->lastRead = SteadyClock::now();
    ++connections;
    state.accepted(std::move(c));
    co_return true;
  }

  // The live connection is lost: close it and wake its tasks, which then stop.
  void lose() {
    if (!state.lose()) return;
    Connection& c = *state.connection();
    c.stream->close();
    wake(c.writerWake);
    c.keepAliveTimer.cancel();
  }

  awaitable<void> readLoop(std::shared_ptr<Connection> c) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      for (;;) {
        auto next = c->reader.next();
        if (std::holds_alternative<PacketReader::NeedMore>(next)) break;
        if (std::holds_alternative<std::error_code>(next)) {
          lose();  // framing is lost for good, or the broker announced too large a packet
          co_return;
        }
        c->lastRead = SteadyClock::now();
        // Nothing else needs an answer: we subscribe to nothing and publish at QoS 0.
        if (std::get<Packet>(next).type() == PacketType::pingresp && c->pingSentAt) {
          c->pingSentAt.reset();
          c->keepAliveTimer.cancel();
        }
      }
      if (!state.connected()) co_return;
      const auto [readError, n] = co_await c->stream->readSome(buffer);
      if (readError || !state.connected()) {
        lose();
        co_return;
      }
      c->reader.feed(std::span(buffer.data(), n));
    }
  }

  awaitable<void> writeLoop(std::shared_ptr<Connection> c) {
    while (state.connected()) {
      if (c->queue.empty()) {
        c->writerWake.expires_at(SteadyClock::time_point::max());
        co_await c->writerWake.async_wait(nothrow);
        continue;
      }
      auto item = std::move(c->queue.front());
      c->queue.pop_front();
      item->taken = true;
      wake(item->changed);
      const std::error_code ec = co_await c->stream->write(item->bytes);
      item->done = true;
      item->result = ec;
      wake(item->changed);
      if (ec) {
        lose();
        co_return;
      }
      c->lastWrite = SteadyClock::now();
    }
  }

  // When the keep-alive loop next needs to look at the clocks: while no ping is outstanding,
  // once either clock (time since the last write, since the last read) reaches keepAlive;
  // else when the ping times out.
  SteadyClock::time_point keepAliveDue(const Connection& c) const {
    if (c.pingSentAt) return *c.pingSentAt + options.pingTimeout;
    return std::min(c.lastWrite, c.lastRead) + options.keepAlive;
  }

  // Looks at the two clocks only when a look can act: the timer is armed for keepAliveDue.
  // Reads and writes only move that point later, so they leave the timer alone (a look that
  // comes early finds nothing to do and arms it again); an answered ping re-arms it, on a
  // wake-up this thread has anyway.
  awaitable<void> keepAliveLoop(std::shared_ptr<Connection> c) {
    if (options.keepAlive.count() == 0) co_return;
    while (state.connected()) {
      c->keepAliveTimer.expires_at(keepAliveDue(*c));
      auto [error] = co_await c->keepAliveTimer.async_wait(nothrow);
      if (!state.connected()) co_return;
      if (error) continue;  // re-armed
      const auto now = SteadyClock::now();
      if (c->pingSentAt) {
        if (now - *c->pingSentAt >= options.pingTimeout) {
          lose();
          co_return;
        }
      } else if (now - c->lastWrite >= options.keepAlive ||
                 now - c->lastRead >= options.keepAlive) {
        c->pingSentAt = now;
        c->queue.push_back(std::make_shared<Outgoing>(executor(), encodePingreq()));
        wake(c->writerWake);
      }
    }
  }

  // Runs the accepted connection until it is lost and its tasks have stopped.
  awaitable<void> serve() {
    using namespace asio::experimental::awaitable_operators;
    auto c = state.connection();
    co_await (readLoop(c) && writeLoop(c) && keepAliveLoop(c));
    for (auto& item : c->queue) {
      item->taken = item->done = true;
      item->result = make_error_code(errc::not_connected);
      wake(item->changed);
    }
    c->queue.clear();
    state.stopped();
  }

  awaitable<void> run(std::shared_ptr<std::promise<void>> connected) {
    for (;;) {
      const bool accepted = co_await attempt();
      if (accepted) break;
      co_await sleepFor(options.connectRetryInterval);
    }
    connected->set_value();
    for (;;) {
      co_await serve();
      const auto pause = loss.next(SteadyClock::now());
      co_await sleepFor(pause);
      for (;;) {
        const bool accepted = co_await attempt();
        if (accepted) break;
        const auto retryPause = retry.next(SteadyClock::now());
        co_await sleepFor(retryPause);
      }
    }
  }

  awaitable<std::error_code> publishOnIo(Bytes packet) {
    if (!state.connected()) co_return errc::not_connected;
    auto c = state.connection();
    auto item = std::make_shared<Outgoing>(executor(), std::move(packet));
    c->queue.push_back(item);
    wake(c->writerWake);
    item->changed.expires_after(options.publishHandoffTimeout);
    co_await item->changed.async_wait(nothrow);
    if (!item->taken) {
      std::erase(c->queue, item);
      co_return errc::publish_timeout;
    }
    while (!item->done) {
      item->changed.expires_at(SteadyClock::time_point::max());
      co_await item->changed.async_wait(nothrow);
    }
    co_return item->result;
  }

  // Declared first so that it is destroyed last: everything below may hold its timers.
  asio::io_context io;
  Options options;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  SessionState state;
  std::atomic<int> protocolLevel{4};
  std::atomic<std::uint64_t> connections{0};

  std::mutex connectMutex;  // guards `connected` for concurrent connect() calls
  std::optional<std::shared_future<void>> connected;

  // Touched only on the client's thread once connecting has started.
  std::optional<Url> url;
  std::string username, password;
  bool everConnected = false;
  Backoff loss, retry;

  std::thread thread;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

std::error_code Client::connect(const std::function<void()>& whileWaiting,
                                std::chrono::milliseconds waitingInterval) {
  std::shared_future<void> done;
  {
    std::lock_guard lock(impl_->connectMutex);
    if (!impl_->connected) {
      auto url = parseUrl(impl_->options.server);
      if (!url) return errc::no_servers;
      // The address's user information wins over the options, an empty user name included.
      impl_->username = url->user ? *url->user : impl_->options.username;
      impl_->password = url->password ? *url->password : impl_->options.password;
      impl_->url = std::move(url);
      impl_->state.connect();
      auto promise = std::make_shared<std::promise<void>>();
      impl_->connected = promise->get_future().share();
      asio::co_spawn(impl_->io, impl_->run(promise), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    done = *impl_->connected;
  }
  if (whileWaiting) {
    while (done.wait_for(waitingInterval) != std::future_status::ready) whileWaiting();
  }
  try {
    done.get();
  } catch (const std::future_error&) {
    return errc::not_connected;  // the client was destroyed while connecting
  }
  return {};
}

std::error_code Client::publish(std::string_view topic, std::span<const std::uint8_t> payload,
                                bool retain) {
  // Disconnecting or reconnecting: refused at once, without a trip to the client's thread.
  if (!impl_->state.connected()) return errc::not_connected;
  auto packet = encodePublish(topic, payload, retain);
  if (!packet) return errc::packet_too_large;
  // Owned by the handler, so that a client destroyed meanwhile breaks the promise.
  auto outcome = std::make_shared<std::promise<std::error_code>>();
  auto future = outcome->get_future();
  asio::co_spawn(impl_->io, impl_->publishOnIo(std::move(*packet)),
                 [outcome](std::exception_ptr e, std::error_code ec) {
                   if (e) std::rethrow_exception(e);
                   outcome->set_value(ec);
                 });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return errc::not_connected;
  }
}

Status Client::status() const {
  return impl_->state.status();
}

int Client::protocolLevel() const {
  return impl_->protocolLevel;
}

std::uint64_t Client::connections() const {
  return impl_->connections;
}

}  // namespace mqtt
