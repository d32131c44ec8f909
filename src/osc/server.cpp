// The receiver: the receive loop runs on the caller's thread, and every packet is handed to
// one dispatch thread of the server's own, or to a HandOff that its owner runs, so slow
// handlers never hold up receiving. Bundles wait on timers, not on threads. A burst can lengthen
// that thread's queue, and bundles can wait, only up to the bounds in ServerOptions; beyond them
// packets are dropped.

#include "osc/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>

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

#include "base/duration.h"
#include "osc/codec.h"
#include "osc/sender.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The largest datagram UDP can carry; nothing arrives cut short.
constexpr std::size_t maxDatagram = 65535;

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

// What waits for the dispatch thread and what waits for a time tag, against the bounds. The
// queue counts are touched by both threads; the waiting count only on the dispatch thread
// (and after it has been joined).
struct Holdings {
  const ServerOptions& options;
  std::atomic<std::size_t> messagesQueued = 0;
  std::atomic<std::size_t> bytesQueued = 0;
  std::atomic<std::uint64_t> messagesDropped = 0;
  std::size_t bytesWaiting = 0;

  void drop(const udp::endpoint& from, DropKind kind, const std::string& reason) const {
    if (options.onDropped) options.onDropped(from, kind, reason);
  }
  bool tooFarAhead(std::chrono::nanoseconds delay) const { return delay > options.maxBundleAhead; }
  void dropTooFarAhead(const udp::endpoint& from) const {
    drop(from, DropKind::bundleTooFarAhead,
         "bundle time tag lies more than " + base::formatDuration(options.maxBundleAhead) +
             " ahead");
  }
};

// A place in the dispatch thread's queue, given up when that thread takes the packet.
class Queued {
 public:
  Queued(Holdings& holdings, std::size_t messages, std::size_t bytes)
      : holdings_(&holdings), messages_(messages), bytes_(bytes) {}
  Queued(Queued&& other) noexcept
      : holdings_(std::exchange(other.holdings_, nullptr)),
        messages_(other.messages_),
        bytes_(other.bytes_) {}
  Queued& operator=(Queued&&) = delete;
  ~Queued() { release(); }
  void release() {
    if (holdings_ == nullptr) return;
    holdings_->messagesQueued -= messages_;
    holdings_->bytesQueued -= bytes_;
    holdings_ = nullptr;
  }

 private:
  Holdings* holdings_;
  std::size_t messages_;
  std::size_t bytes_;
};

// Bytes held by a bundle while it waits for its time tag.
class Waiting {
 public:
  Waiting(Holdings& holdings, std::size_t bytes) : holdings_(holdings), bytes_(bytes) {
    holdings_.bytesWaiting += bytes_;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { holdings_.bytesWaiting -= bytes_; }

 private:
  Holdings& holdings_;
  std::size_t bytes_;
};

asio::awaitable<void> deliverBundle(Holdings& holdings, udp::endpoint from, Bundle bundle,
                                    Clock::time_point arrived, Queued queued) {
  queued.release();
  // The wait is fixed from the wall clock once, when the bundle comes up for dispatch.
  const auto delay = timeTagDelay(bundle.timeTag, std::chrono::system_clock::now());
  const auto executor = co_await asio::this_coro::executor;
  if (delay > std::chrono::nanoseconds::zero()) {
    if (holdings.tooFarAhead(delay)) {
      holdings.dropTooFarAhead(from);
      co_return;
    }
    const std::size_t bytes = heldBytes(bundle);
    if (holdings.bytesWaiting + bytes > holdings.options.maxBytesWaiting) {
      holdings.drop(from, DropKind::waitingFull,
                    "bundles waiting for their time tags would hold more than " +
                        std::to_string(holdings.options.maxBytesWaiting) + " bytes");
      co_return;
    }
    const Waiting waiting(holdings, bytes);
    asio::steady_timer timer(executor, delay);
    auto [error] = co_await timer.async_wait(tuple);
    if (error) co_return;
    arrived = Clock::now();
  }
  const Dispatcher* dispatcher = holdings.options.dispatcher;
  for (const Message& message : bundle.messages) dispatcher->dispatch(message, arrived);
  for (Bundle& inner : bundle.bundles) {
    asio::co_spawn(executor,
                   deliverBundle(holdings, from, std::move(inner), arrived, Queued(holdings, 0, 0)),
                   asio::detached);
  }
}

// One datagram's message on its way to the handler, as a task of its own.
struct MessageTask {
  const Dispatcher* dispatcher;
  Message message;
  Clock::time_point arrived;
  Queued queued;
  void operator()() {
    queued.release();
    dispatcher->dispatch(message, arrived);
  }
};

// One datagram's bundle, which waits for its time tag on a task of its own.
struct BundleTask {
  asio::thread_pool* pool;
  Holdings* holdings;
  udp::endpoint from;
  Bundle bundle;
  Clock::time_point arrived;
  Queued queued;
  void operator()() {
    asio::co_spawn(*pool,
                   deliverBundle(*holdings, from, std::move(bundle), arrived, std::move(queued)),
                   asio::detached);
  }
};

using Task = std::variant<MessageTask, BundleTask>;

// Datagrams that are already waiting are read before the loop sleeps again, at most this
// many in a row, so that a burst costs one wake-up on each side instead of one per datagram,
// and a flood still lets the loop's other work in.
constexpr int maxDrainedPerWake = 65;

struct Receiver {
  const ServerOptions& options;
  udp::socket& socket;
  asio::thread_pool& dispatch;
  Holdings& holdings;
  ServerEnd end{ServerEnd::Phase::receive, {}};
  // The packets read since the loop last woke, in order, handed over together.
  std::vector<Task> pending;
  std::size_t pendingMessages = 0;
  std::size_t pendingBytes = 0;
  bool pendingBundle = false;

  // A place in the queue, or nothing when the queue is full and the packet is dropped.
  std::optional<Queued> enqueue(const udp::endpoint& from, std::size_t messages,
                                std::size_t bytes) {
    // Only this thread adds, so the counts can only have fallen since they were read.
    if (holdings.messagesQueued + messages > options.maxMessagesQueued ||
        holdings.bytesQueued + bytes > options.maxBytesQueued) {
      const std::uint64_t dropped = holdings.messagesDropped += messages;
      holdings.drop(
          from, DropKind::queueFull,
          "the handler's queue is full; " + std::to_string(dropped) + " messages dropped in all");
      return std::nullopt;
    }
    holdings.messagesQueued += messages;
    holdings.bytesQueued += bytes;
    return Queued(holdings, messages, bytes);
  }

  void handle(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
              Clock::time_point arrived) {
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
      const std::size_t bytes = heldBytes(*message);
      auto queued = enqueue(from, 1, bytes);
      if (!queued) return;
      pending.push_back(MessageTask{dispatcher, std::move(*message), arrived, std::move(*queued)});
      ++pendingMessages;
      pendingBytes += bytes;
      return;
    }
    Bundle& bundle = std::get<Bundle>(*packet);
    // Checked here too, so that a flood of far-off bundles never fills the queue.
    if (holdings.tooFarAhead(timeTagDelay(bundle.timeTag, std::chrono::system_clock::now()))) {
      holdings.dropTooFarAhead(from);
      return;
    }
    const std::size_t messages = messageCount(bundle);
    const std::size_t bytes = heldBytes(bundle);
    auto queued = enqueue(from, messages, bytes);
    if (!queued) return;
    pendingMessages += messages;
    pendingBytes += bytes;
    pending.push_back(
        BundleTask{&dispatch, &holdings, from, std::move(bundle), arrived, std::move(*queued)});
    pendingBundle = true;
  }

  // Blocks in a plain read for the first datagram of a wake-up, then reads what is already
  // waiting without blocking, and hands the burst over. No reactor: a wait for readiness
  // would cost system calls of its own on every wake-up. A stop shuts the socket down for
  // reading, which wakes a blocked read.
  void run() {
    // Reused: each datagram is decoded from exactly its own received bytes and copied out.
    std::vector<std::uint8_t> buffer(maxDatagram);
    const int fd = socket.native_handle();
    int transientInARow = 0;
    for (;;) {
      int flags = 0;  // the first read of a wake-up blocks
      std::error_code error;
      Clock::time_point arrived;
      for (int read = 0; read < maxDrainedPerWake;) {
        udp::endpoint from;
        auto length = static_cast<socklen_t>(from.capacity());
        const ssize_t size =
            ::recvfrom(fd, buffer.data(), buffer.size(), flags, from.data(), &length);
        if (options.stop.stop_requested()) {
          end.error = boost::system::error_code(asio::error::operation_aborted);
          handOver(arrived);
          return;
        }
        if (size < 0) {
          if (errno == EINTR) continue;
          error = {errno, std::system_category()};
          break;
        }
        from.resize(length);
        // One reading of the clock for the whole burst: it comes in within microseconds.
        if (flags == 0) arrived = Clock::now();
        flags = MSG_DONTWAIT;
        transientInARow = 0;
        ++read;
        handle({buffer.data(), static_cast<std::size_t>(size)},
               {plainAddress(from.address()), from.port()}, arrived);
      }
      handOver(arrived);
      // Nothing more waiting, or a flood's cap reached: back to the blocking read.
      if (!error ||
          (flags == MSG_DONTWAIT && (error == std::errc::operation_would_block ||
                                     error == std::errc::resource_unavailable_try_again))) {
        continue;
      }
      if (!isTransientReceiveError(error)) {
        end.error = error;
        return;
      }
      if (pauseUnlessStopped(transientErrorPause(++transientInARow))) {
        end.error = boost::system::error_code(asio::error::operation_aborted);
        return;
      }
    }
  }

  // True when a stop came.
  bool pauseUnlessStopped(std::chrono::milliseconds pause) const {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, options.stop, pause, [] { return false; });
    return options.stop.stop_requested();
  }

  // One hand-off for the whole burst; each datagram stays a task of its own, in the order the
  // datagrams came.
  void handOver(Clock::time_point now);
};

}  // namespace

struct HandOff::State {
  Limits limits;
  // Held while a batch is dispatched, so that batches are dispatched one after the other, in
  // order, whichever thread runs them.
  std::mutex running;
  std::mutex mutex;  // guards what follows
  bool attached = false;
  std::vector<Task> tasks;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  Clock::time_point oldest;
  // When the server's thread last took a flood; never, at first.
  std::optional<Clock::time_point> lastFlood;
};

// What the receive loop does with a hand-off.
struct HandOffAccess {
  static HandOff::State& state(HandOff& handOff) { return *handOff.state_; }
};

namespace {

void attach(HandOff& handOff) {
  HandOff::State& state = HandOffAccess::state(handOff);
  std::lock_guard lock(state.mutex);
  state.attached = true;
}

// What still waits is dropped: its server is gone.
void detach(HandOff& handOff) {
  HandOff::State& state = HandOffAccess::state(handOff);
  std::lock_guard running(state.running);
  std::vector<Task> dropped;
  std::lock_guard lock(state.mutex);
  state.attached = false;
  dropped.swap(state.tasks);
  state.messages = 0;
  state.bytes = 0;
}

// Adds a burst; true when the server's thread is to take what waits now.
bool add(HandOff& handOff, std::vector<Task>& burst, std::size_t messages, std::size_t bytes,
         bool bundle, Clock::time_point now) {
  HandOff::State& state = HandOffAccess::state(handOff);
  std::lock_guard lock(state.mutex);
  if (state.tasks.empty()) state.oldest = now;
  std::move(burst.begin(), burst.end(), std::back_inserter(state.tasks));
  state.messages += messages;
  state.bytes += bytes;
  const bool flood = state.messages >= state.limits.messages || state.bytes >= state.limits.bytes;
  if (flood) state.lastFlood = now;
  // Right after a flood, what follows is taken at once too, so that the end of a flood is
  // handled as soon as the rest of it.
  const bool afterFlood = state.lastFlood && now - *state.lastFlood < state.limits.maxWait;
  return flood || afterFlood || bundle || now - state.oldest >= state.limits.maxWait;
}

void Receiver::handOver(Clock::time_point now) {
  if (pending.empty()) return;
  if (HandOff* handOff = options.handOff) {
    if (add(*handOff, pending, pendingMessages, pendingBytes, pendingBundle, now)) {
      asio::post(dispatch, [handOff] { handOff->run(); });
    }
  } else {
    asio::post(dispatch, [&pool = dispatch, batch = std::move(pending)]() mutable {
      for (auto& task : batch) {
        std::visit([&](auto& packet) { asio::post(pool, std::move(packet)); }, task);
      }
    });
  }
  pending.clear();
  pendingMessages = 0;
  pendingBytes = 0;
  pendingBundle = false;
}

}  // namespace

HandOff::HandOff() : HandOff(Limits{}) {}
HandOff::HandOff(Limits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
}
HandOff::~HandOff() = default;

void HandOff::run() {
  std::lock_guard running(state_->running);
  std::vector<Task> batch;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->attached) return;
    batch.swap(state_->tasks);
    state_->messages = 0;
    state_->bytes = 0;
  }
  for (Task& task : batch) std::visit([](auto& packet) { packet(); }, task);
}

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
  // Only for the socket object: the receive loop reads with plain system calls.
  asio::io_context io;
  udp::socket socket(io);
  if (auto error = bindSocket(socket, std::get<std::vector<udp::endpoint>>(resolved).front())) {
    return {ServerEnd::Phase::bind, error};
  }

  // Outlives the dispatch thread and the bundles still waiting on it.
  Holdings holdings{options};
  // Destroyed first, and so joined before anything the handlers might use goes away.
  asio::thread_pool dispatch(1);
  Receiver receiver{options, socket, dispatch, holdings};
  if (options.handOff != nullptr) attach(*options.handOff);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (options.stop.stop_possible()) {
    const int fd = socket.native_handle();
    // Wakes a blocked read, which then returns at once; the socket stays open until the
    // loop has left it.
    onStop.emplace(options.stop, std::function<void()>([fd] { ::shutdown(fd, SHUT_RD); }));
  }
  receiver.run();
  onStop.reset();
  if (options.handOff != nullptr) detach(*options.handOff);
  dispatch.stop();
  dispatch.join();
  return receiver.end;
}

}  // namespace osc
