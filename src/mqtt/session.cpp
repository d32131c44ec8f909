// The session: the start-up loop, reconnection, and publishing, all on the caller's executor;
// the tasks of a live connection are in connection_tasks.cpp.

#include "mqtt/session.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/host.h"
#include "mqtt/attempt.h"
#include "mqtt/backoff.h"
#include "mqtt/connection.h"
#include "mqtt/connection_tasks.h"
#include "mqtt/nothrow.h"
#include "mqtt/packets.h"
#include "mqtt/proxy.h"
#include "mqtt/tls_context.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"

namespace mqtt {

namespace asio = boost::asio;
using asio::awaitable;
using detail::Connection;
using detail::nothrow;
using detail::Outgoing;
using namespace std::chrono_literals;

namespace {

// One broker of the list, read once at start.
struct Server {
  Url url;
  std::string username, password;  // the URL's user information, or else the options'
  std::string proxyName;           // HOST:PORT of the proxy in use, for the reasons; empty: none
  bool named = false;              // its host is a name, not an address: the lines say which
};

}  // namespace

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(asio::any_io_executor e, Options o)
      : executor(std::move(e)),
        options(std::move(o)),
        loss(lossBackoff(options.maxReconnectInterval)),
        retry(retryBackoff(options.maxReconnectInterval)) {}

  awaitable<void> sleepFor(std::chrono::nanoseconds pause) {
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(nothrow);
  }

  // A reconnection pause. An essential publish that comes meanwhile ends it with an attempt
  // made at once, and so does one that came before it; the pause's own end stays where the
  // schedule put it. True when such an attempt connected. Each request buys one attempt, and
  // whatever that attempt comes to, the pause then waits on its timer again: an attempt that
  // fails without waiting for anything (unusable TLS files) cannot make it spin.
  awaitable<bool> pause(std::chrono::nanoseconds length) {
    const auto end = clock.now() + length;
    for (;;) {
      if (!attemptAsked) {
        pauseTimer.expires_after(end - clock.now());
        co_await pauseTimer.async_wait(nothrow);
        if (stopped() || !attemptAsked) co_return false;
      }
      if (clock.now() >= end) co_return false;  // the schedule's own attempt is next
      const bool accepted = co_await attempt();
      if (accepted || stopped()) co_return accepted;
    }
  }

  // What waited for an attempt that made no connection has none to go out on; the attempt
  // under way when it was asked for was its attempt.
  void failHeld() {
    attemptAsked = false;
    for (Outgoing& item : std::exchange(held, {}))
      complete(std::move(item.done), errc::not_connected);
  }

  // Runs `done(ec)` on the executor later, unless the session is gone by then.
  void complete(std::function<void(std::error_code)> done, std::error_code ec) {
    if (!done || stopped()) return;
    asio::post(executor, [self = shared_from_this(), done = std::move(done), ec] {
      if (!self->stopped()) done(ec);
    });
  }

  // ---- connecting

  // The TLS context of one connection, read from the files now so that renewed ones are
  // taken up; none for a URL without TLS. Nullopt, once reported, when the files cannot be
  // used.
  std::optional<std::shared_ptr<asio::ssl::context>> tlsForConnection() {
    if (!detail::isTlsScheme(server().url.scheme)) return std::shared_ptr<asio::ssl::context>();
    detail::LoadedTls loaded = detail::loadTlsContext(options.tls);
    if (!loaded.problem) {
      lastTlsFilesProblem.reset();
      return std::move(loaded.context);
    }
    if (lastTlsFilesProblem != loaded.problem) {
      lastTlsFilesProblem = loaded.problem;
      if (options.onTlsFilesProblem) options.onTlsFilesProblem(*loaded.problem);
    }
    return std::nullopt;
  }

  const Server& server() const { return servers[current]; }

  // The next broker of the list, after one that failed; with one broker, that one again.
  void moveOn() { current = (current + 1) % servers.size(); }

  // One attempt: the level in use, and once level 3 when no level has ever been accepted.
  // One that fails moves on to the next broker of the list.
  awaitable<bool> attempt() {
    const auto tls = tlsForConnection();
    if (!tls) {
      failHeld();
      moveOn();
      co_return false;
    }
    const Server& target = server();
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
    const detail::AttemptSettings settings{.url = target.url,
                                           .options = options,
                                           .username = target.username,
                                           .password = target.password,
                                           .tls = *tls};
    const bool firstSinceLoss = attemptsSinceLoss++ == 0;
    base::Result<detail::Accepted> result = co_await detail::attemptConnection(
        settings, protocolLevel, !everConnected, stopSource.get_token());
    if (stopped()) co_return false;
    if (!result) {
      failHeld();
      tell(ConnectionEvent::Kind::attemptFailed, result.error());
      moveOn();
      co_return false;
    }
    everConnected = true;
    protocolLevel = result->level;
    const std::string reached =
        target.named && target.proxyName.empty() ? result->stream->peerAddress() : std::string();
    auto c = std::make_shared<Connection>(
        executor, std::move(result->stream), std::move(result->reader),
        detail::OutgoingQueue::Limits{options.maxQueuedPackets, options.maxQueuedBytes});
    c->acceptedAt = c->lastWrite = c->lastRead = c->lastPingAnswer = clock.now();
    c->address = reached;
    // A client with the same ID pushes this one off the same broker only.
    const bool sameBroker = lastBroker == std::pair{current, reached};
    lastBroker = {current, reached};
    c->promptAfterBrokerLoss = lostByBroker && firstSinceLoss && sameBroker;
    c->withoutPause = lossPauseWasZero;
    ++connections;
    state.accepted(std::move(c));
    co_return true;
  }

  // ---- a live connection

  static bool endedByBroker(const std::error_code& error) {
    return error == std::error_code(boost::system::error_code(asio::error::eof)) ||
           error == std::errc::connection_reset;
  }

  void tell(ConnectionEvent::Kind kind, std::error_code error = {},
            std::chrono::nanoseconds lasted = {}, bool likelySharedClientID = false,
            std::string address = {}) {
    if (!options.onEvent || stopped()) return;
    options.onEvent(ConnectionEvent{
        .kind = kind,
        .reason = error ? failureReason(error, server().proxyName) : "",
        .server = current,
        .address = std::move(address),
        .lasted = lasted,
        .endedByBroker = kind == ConnectionEvent::Kind::lost && endedByBroker(error),
        .likelySharedClientID = likelySharedClientID,
    });
  }

  // Queues the one SUBSCRIBE of this connection. Nobody waits for its SUBACK: a broker that
  // never sends one leaves the messages undelivered, and publishing goes on.
  void subscribe() {
    if (options.subscriptions.empty() || !state.connected()) return;
    Connection& c = *state.connection();
    if (c.subscribed) return;
    auto packet = encodeSubscribe(detail::kSubscribeId, options.subscriptions);
    if (!packet) return;
    c.subscribed = true;
    c.subscribing = detail::kSubscribeId;
    tasks.pushControl(c, Outgoing{.bytes = std::move(*packet)});
  }

  // Runs the accepted connection until it is lost and its tasks have stopped, and tells what
  // the loss says about the broker.
  awaitable<void> serve() {
    auto c = state.connection();
    const std::error_code lossReason = co_await tasks.serve(c);
    const auto lasted = clock.now() - c->acceptedAt;
    const bool byBroker = endedByBroker(lossReason);
    const bool shared = byBroker && c->promptAfterBrokerLoss && (c->withoutPause || lasted < 1s);
    lostByBroker = byBroker;
    attemptsSinceLoss = 0;
    tell(ConnectionEvent::Kind::lost, lossReason, lasted, shared, c->address);
    // A broker that stopped answering may be the one node of a cluster that hangs: the next
    // one is tried first. One that closed the connection is tried again first.
    if (!byBroker) moveOn();
  }

  awaitable<void> connected() {
    tell(ConnectionEvent::Kind::connected, {}, {}, false, state.connection()->address);
    // What no broker acknowledged goes out first, before anything else of this connection.
    if (!stopped() && state.connected()) {
      state.connection()->onAcknowledged = [this](std::uint16_t id) { acknowledged(id); };
      for (Unconfirmed& u : unconfirmed) sendConfirmed(u);
    }
    if (!stopped() && options.onConnected) options.onConnected();
    // What waited for this connection's attempt goes out behind what onConnected sent.
    if (!stopped() && state.connected()) {
      attemptAsked = false;
      for (Outgoing& item : std::exchange(held, {}))
        tasks.enqueue(*state.connection(), std::move(item));
    }
    if (!stopped()) co_await serve();
  }

  // Connects until accepted, then serves each connection and reconnects after its loss.
  // (co_await stays out of loop conditions: GCC 12 miscompiles it there.)
  // A failed attempt is followed by one to the next broker of the list at once, until each
  // has failed once in a row; only then comes a pause.
  awaitable<void> run() {
    std::size_t failedInRow = 0;
    for (;;) {
      const bool accepted = co_await attempt();
      if (accepted || stopped()) break;
      if (++failedInRow % servers.size() != 0) continue;
      co_await sleepFor(options.connectRetryInterval);
    }
    while (!stopped()) {
      co_await connected();
      if (stopped()) break;
      const auto lossPause = loss.next(clock.now());
      lossPauseWasZero = lossPause.count() == 0;
      bool accepted = co_await pause(lossPause);
      failedInRow = 0;
      while (!accepted && !stopped()) {
        accepted = co_await attempt();
        if (accepted || stopped()) break;
        if (++failedInRow % servers.size() != 0) continue;
        accepted = co_await pause(retry.next(clock.now()));
      }
    }
  }

  void publish(std::string_view topic, std::string_view payload, bool retain, Importance importance,
               std::function<void(std::error_code)> done, QoS qos) {
    const Status status = state.status();
    const bool mayWait = importance == Importance::essential &&
                         (status == Status::disconnecting || status == Status::reconnecting);
    if (!state.connected() && !mayWait) return complete(std::move(done), errc::not_connected);
    if (qos == QoS::atLeastOnce)
      return publishConfirmed(topic, payload, retain, importance, std::move(done));
    auto packet = encodePublish(topic, payload, retain);
    if (!packet) return complete(std::move(done), packet.error());
    Outgoing item{
        .bytes = std::move(*packet),
        .done = std::move(done),
        .handoffDeadline = clock.now() + options.publishHandoffTimeout,
        .importance = importance,
        .topic = importance == Importance::latest ? std::string(topic) : std::string(),
    };
    if (state.connected()) return tasks.enqueue(*state.connection(), std::move(item));
    if (held.size() >= options.maxQueuedPackets)
      return complete(std::move(item.done), errc::queue_full);
    held.push_back(std::move(item));
    askForAttempt();
  }

  // ---- QoS 1: kept until a broker acknowledges, across connections

  // A QoS 1 publish that no broker has acknowledged yet. It waits here, whatever becomes of
  // the connections, until its PUBACK comes, a newer one on its topic stands in for it, or
  // it is given up; each new connection sends it first, as a duplicate once it was written.
  struct Unconfirmed {
    std::uint16_t packetId;
    Bytes bytes;
    std::string topic;
    Importance importance;
    std::function<void(std::error_code)> done;
    base::Clock::time_point handedOver;
    bool written = false;
  };

  void publishConfirmed(std::string_view topic, std::string_view payload, bool retain,
                        Importance importance, std::function<void(std::error_code)> done) {
    // What was not acknowledged before the next on its topic came is told now; the newer
    // one says what holds now. One of lesser importance never stands in for it.
    std::erase_if(unconfirmed, [&](Unconfirmed& u) {
      if (u.topic != topic || u.importance > importance) return false;
      complete(std::move(u.done), errc::not_acknowledged);
      return true;
    });
    if (unconfirmed.size() >= options.maxQueuedPackets)
      return complete(std::move(done), errc::queue_full);
    const std::uint16_t id = nextPacketId();
    auto packet = encodePublish(topic, payload, retain, id);
    if (!packet) return complete(std::move(done), packet.error());
    unconfirmed.push_back(Unconfirmed{.packetId = id,
                                      .bytes = std::move(*packet),
                                      .topic = std::string(topic),
                                      .importance = importance,
                                      .done = std::move(done),
                                      .handedOver = clock.now()});
    armGiveUp();
    if (state.connected()) return sendConfirmed(unconfirmed.back());
    askForAttempt();
  }

  // Identifiers 2 to 65535 in turn (1 is the SUBSCRIBE's), skipping any still waiting.
  std::uint16_t nextPacketId() {
    for (;;) {
      lastPacketId = lastPacketId >= 0xFFFF ? 2 : static_cast<std::uint16_t>(lastPacketId + 1);
      const bool inUse =
          std::any_of(unconfirmed.begin(), unconfirmed.end(),
                      [&](const Unconfirmed& u) { return u.packetId == lastPacketId; });
      if (!inUse) return lastPacketId;
    }
  }

  Unconfirmed* findUnconfirmed(std::uint16_t id) {
    for (Unconfirmed& u : unconfirmed)
      if (u.packetId == id) return &u;
    return nullptr;
  }

  // Hands a copy to the writer of the live connection. Only giving way in the queue ends the
  // publish there; a write that fails leaves it for the next connection.
  void sendConfirmed(Unconfirmed& u) {
    Bytes bytes = u.bytes;
    if (u.written) markDuplicate(bytes);
    const std::uint16_t id = u.packetId;
    tasks.enqueue(*state.connection(),
                  Outgoing{.bytes = std::move(bytes),
                           .done = [this, id](std::error_code ec) { confirmedWritten(id, ec); },
                           .handoffDeadline = clock.now() + options.publishHandoffTimeout,
                           .importance = u.importance,
                           .acknowledgedBy = id});
  }

  // Runs on the executor (through complete), once the writer is done with the copy.
  void confirmedWritten(std::uint16_t id, std::error_code ec) {
    Unconfirmed* u = findUnconfirmed(id);
    if (!u) return;
    if (!ec) {
      u->written = true;
      return;
    }
    if (ec == errc::superseded || ec == errc::queue_full) {
      complete(std::move(u->done), ec);
      std::erase_if(unconfirmed, [id](const Unconfirmed& w) { return w.packetId == id; });
    }
  }

  void acknowledged(std::uint16_t id) {
    Unconfirmed* u = findUnconfirmed(id);
    if (!u) return;
    complete(std::move(u->done), {});
    std::erase_if(unconfirmed, [id](const Unconfirmed& w) { return w.packetId == id; });
  }

  // Fails what no broker acknowledged within giveUpUnacknowledged, and waits for the next.
  void armGiveUp() {
    if (unconfirmed.empty()) return;
    auto first = std::min_element(
        unconfirmed.begin(), unconfirmed.end(),
        [](const Unconfirmed& a, const Unconfirmed& b) { return a.handedOver < b.handedOver; });
    giveUpTimer.expires_after(first->handedOver + options.giveUpUnacknowledged - clock.now());
    giveUpTimer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error || self->stopped()) return;
      const auto now = self->clock.now();
      std::erase_if(self->unconfirmed, [&](Unconfirmed& u) {
        if (now - u.handedOver < self->options.giveUpUnacknowledged) return false;
        self->complete(std::move(u.done), errc::not_acknowledged);
        return true;
      });
      self->armGiveUp();
    });
  }

  // A pause running now, or the next one, ends in an attempt made at once.
  void askForAttempt() {
    attemptAsked = true;
    pauseTimer.cancel();
  }

  bool stopped() const { return stopSource.stop_requested(); }

  // What stopping cancels. The signal first: it is delivered by a handler that the loop runs
  // later, and that must run before the completions that closing queues, which may end the
  // coroutine and free the signal with it.
  void cancelAll() {
    cancelRun.emit(asio::cancellation_type::all);
    tasks.lose(errc::not_connected);
    pauseTimer.cancel();
    giveUpTimer.cancel();
  }

  asio::any_io_executor executor;
  Options options;
  base::Clock& clock = *options.clock;
  detail::SessionState state;
  int protocolLevel = 4;
  std::uint64_t connections = 0;
  std::vector<Server> servers;  // none until started
  std::size_t current = 0;      // the one connected, or tried next
  // The broker and address of the last connection accepted.
  std::optional<std::pair<std::size_t, std::string>> lastBroker;
  bool everConnected = false;
  std::optional<TlsFilesProblem> lastTlsFilesProblem;  // reported once per change
  Backoff loss, retry;
  asio::steady_timer pauseTimer{executor};  // the reconnection pause running now
  // Essential publishes waiting for the attempt that ends a reconnection pause.
  std::vector<Outgoing> held;
  std::vector<Unconfirmed> unconfirmed;  // in the order handed over
  std::uint16_t lastPacketId = 1;
  asio::steady_timer giveUpTimer{executor};
  bool attemptAsked = false;  // by an essential publish, for the pause running now or next
  // What the connection's loss said about the broker, for the next connection's loss.
  bool lostByBroker = false;
  bool lossPauseWasZero = false;
  int attemptsSinceLoss = 0;
  // Requested when the session is gone: nothing more is started or reported.
  std::stop_source stopSource;
  detail::ConnectionTasks tasks{options, state, stopSource.get_token(),
                                [this](std::function<void(std::error_code)> done,
                                       std::error_code ec) { complete(std::move(done), ec); }};
  asio::cancellation_signal cancelRun;  // bound to the coroutine that run() is
  std::stop_callback<std::function<void()>> onStop{stopSource.get_token(), [this] { cancelAll(); }};
};

Session::Session(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Session::~Session() {
  impl_->stopSource.request_stop();
}

base::Result<> Session::start() {
  if (!impl_->servers.empty()) return {};
  const Options& options = impl_->options;
  const std::vector<std::string> urls =
      options.servers.empty() ? std::vector<std::string>{options.server} : options.servers;
  std::vector<Server> servers;
  for (const std::string& text : urls) {
    auto url = parseUrl(text);
    if (!url) return make_error_code(errc::no_servers);
    Server server;
    // The address's user information wins over the options, an empty user name included.
    server.username = url->user ? *url->user : options.username;
    server.password = url->password ? *url->password : options.password;
    const ProxyChoice proxy = chooseProxy(url->scheme, url->host, url->port, options.environment);
    if (proxy.kind == ProxyKind::socks5 || proxy.kind == ProxyKind::httpConnect) {
      const Url& p = proxy.proxy;
      server.proxyName = base::hostAndPort(p.host, p.port);
    }
    boost::system::error_code notAnAddress;
    asio::ip::make_address(url->host, notAnAddress);
    server.named = url->scheme != "unix" && notAnAddress;
    server.url = std::move(*url);
    servers.push_back(std::move(server));
  }
  impl_->current = detail::firstServerFor(options.clientID, servers.size());
  impl_->servers = std::move(servers);
  impl_->state.start();
  asio::co_spawn(
      impl_->executor, impl_->run(),
      // Holds the session's state until its coroutine has ended, which may be after
      // the session is gone. Cancelling may end it with an exception; anything else
      // would be a fault.
      asio::bind_cancellation_slot(impl_->cancelRun.slot(), [impl = impl_](std::exception_ptr e) {
        if (e && !impl->stopped()) std::rethrow_exception(e);
      }));
  return {};
}

void Session::publish(std::string_view topic, std::string_view payload, bool retain,
                      Importance importance, std::function<void(std::error_code)> done, QoS qos) {
  impl_->publish(topic, payload, retain, importance, std::move(done), qos);
}

void Session::subscribe() {
  impl_->subscribe();
}

Status Session::status() const {
  return impl_->state.status();
}

int Session::protocolLevel() const {
  return impl_->protocolLevel;
}

std::uint64_t Session::connections() const {
  return impl_->connections;
}

std::size_t Session::queuedPackets() const {
  const auto& c = impl_->state.connection();
  return c ? c->queue.packets() : impl_->held.size();
}

std::size_t Session::queuedBytes() const {
  const auto& c = impl_->state.connection();
  if (c) return c->queue.bytes();
  std::size_t bytes = 0;
  for (const Outgoing& item : impl_->held) bytes += item.bytes.size();
  return bytes;
}

namespace detail {

// FNV-1a: cheap, and the same on every machine and build.
std::size_t firstServerFor(std::string_view clientID, std::size_t count) {
  std::uint32_t hash = 2166136261u;
  for (const char c : clientID) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return count == 0 ? 0 : hash % count;
}

}  // namespace detail

}  // namespace mqtt
