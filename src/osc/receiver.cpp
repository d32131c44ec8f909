// The receiver: one coroutine reads the socket in bounded turns on the caller's event loop and
// hands each message to one handler at once; the bundles whose time tags lie ahead wait in one
// queue ordered by due time, which a second coroutine delivers with one timer armed for the
// earliest, for as long as any wait. Nothing here takes a task or a timer per bundle, so what
// a sender can make it hold is what the bounds count.

#include "osc/receiver.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.h"
#include "osc/address.h"
#include "osc/codec.h"
#include "osc/held.h"
#include "osc/timetag.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using TimePoint = base::Clock::time_point;

// Awaited operations report their errors as values: a cancellation is an outcome, not a fault.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The largest datagram UDP can carry; nothing arrives cut short.
constexpr std::size_t maxDatagram = 65535;

// What the allocator spends on each heap block beside its contents.
constexpr std::size_t blockOverhead = 16;

// Binds the endpoint. Every-address IPv4 is widened to both families where the host has IPv6,
// so the default listens on all local addresses.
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
  if (error) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return error;
}

// One bundle waiting for its time tag: the messages directly inside it.
struct Waiting {
  std::vector<Message> messages;
  std::size_t bytes;  // as counted against maxBytesWaiting
};

// Ordered by due time; equal times keep their arrival order (a multimap inserts after them).
using WaitingQueue = std::multimap<TimePoint, Waiting>;

// A queue node: the tree's links and colour beside the value, in a heap block of its own.
constexpr std::size_t waitingNodeBytes =
    sizeof(WaitingQueue::value_type) + 4 * sizeof(void*) + blockOverhead;

std::size_t bundlesIn(const Bundle& bundle) {
  std::size_t count = 1;
  for (const Bundle& inner : bundle.bundles) count += bundlesIn(inner);
  return count;
}

// What one bundle packet comes to once its time tags are read: the bundles that wait, and
// every bundle and message of the packet, for the drop tally.
struct Flattened {
  struct Ahead {
    std::chrono::nanoseconds delay;
    std::vector<Message> messages;
    std::size_t bytes;
  };
  std::vector<Ahead> ahead;
  std::size_t aheadBytes = 0;
  std::size_t bundles = 0;
  std::size_t messages = 0;
  std::size_t farBundles = 0;
  std::size_t farMessages = 0;
};

// Moves the messages of bundles due ahead out into `out`, and empties far-off bundles; what
// is left in the packet is due now. An inner bundle is due at the later of its own and its
// outer time tag; the wall clock is read once for the whole packet.
void flatten(Bundle& bundle, std::chrono::nanoseconds outerDelay,
             std::chrono::system_clock::time_point now, std::chrono::nanoseconds maxAhead,
             Flattened& out) {
  const auto delay = std::max(outerDelay, timeTagDelay(bundle.timeTag, now));
  if (delay > maxAhead) {
    const std::size_t bundles = bundlesIn(bundle);
    const std::size_t messages = messageCount(bundle);
    out.farBundles += bundles;
    out.farMessages += messages;
    out.bundles += bundles;
    out.messages += messages;
    bundle.messages.clear();
    bundle.bundles.clear();
    return;
  }
  ++out.bundles;
  out.messages += bundle.messages.size();
  if (delay > std::chrono::nanoseconds::zero() && !bundle.messages.empty()) {
    const std::size_t bytes = Receiver::waitingBytes(bundle.messages);
    out.aheadBytes += bytes;
    out.ahead.push_back({delay, std::move(bundle.messages), bytes});
    bundle.messages.clear();
  }
  for (Bundle& inner : bundle.bundles) flatten(inner, delay, now, maxAhead, out);
}

// The bundles waiting for their time tags, in one queue ordered by due time, with what they
// hold and the tally of what the bounds have dropped.
struct WaitingBundles {
  WaitingQueue queue;
  std::size_t bytes = 0;
  std::uint64_t bundlesDropped = 0;
  std::uint64_t messagesDropped = 0;

  // The bound that keeping a packet's bundles due ahead would pass, as its report names it;
  // empty when they pass none.
  std::string boundPassed(const Flattened& flat, const ReceiverOptions& options) const {
    if (flat.ahead.empty()) return {};
    if (queue.size() + flat.ahead.size() > options.maxBundlesWaiting) {
      return "more than " + std::to_string(options.maxBundlesWaiting) +
             " bundles would wait for their time tags";
    }
    if (bytes + flat.aheadBytes > options.maxBytesWaiting) {
      return "bundles waiting for their time tags would hold more than " +
             std::to_string(options.maxBytesWaiting) + " bytes";
    }
    return {};
  }

  // Counts a drop; returns the tally in all, as the reports of a full queue end.
  std::string dropped(std::size_t bundles, std::size_t messages) {
    bundlesDropped += bundles;
    messagesDropped += messages;
    return std::to_string(bundlesDropped) + " bundles and " + std::to_string(messagesDropped) +
           " messages dropped in all";
  }

  void add(TimePoint now, std::vector<Flattened::Ahead>& ahead) {
    for (Flattened::Ahead& bundle : ahead) {
      bytes += bundle.bytes;
      queue.emplace(now + bundle.delay, Waiting{std::move(bundle.messages), bundle.bytes});
    }
  }

  // The messages of the earliest bundle, taken out, if it is due at `now`.
  std::optional<std::vector<Message>> takeDue(TimePoint now) {
    if (queue.empty() || queue.begin()->first > now) return std::nullopt;
    auto node = queue.extract(queue.begin());
    bytes -= node.mapped().bytes;
    return std::move(node.mapped().messages);
  }

  void clear() {
    queue.clear();
    bytes = 0;
  }
};

// How a turn of reading ended: with the socket drained, with more waiting, or on an error.
struct Turn {
  bool more = false;
  std::error_code error;
};

}  // namespace

struct Receiver::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, ReceiverOptions options, base::Clock& clock)
      : executor(executor),
        options(std::move(options)),
        clock(clock),
        socket(executor),
        dueTimer(executor) {}

  asio::any_io_executor executor;
  ReceiverOptions options;
  base::Clock& clock;
  udp::socket socket;
  asio::steady_timer dueTimer;  // armed for the earliest waiting bundle
  std::function<void(std::error_code)> onEnd;
  // The present run: a start or stop ends it and begins the next, and what an ended run
  // began (its coroutines, a turn in progress) does nothing more.
  std::stop_source run;
  // Reused for every datagram: each is decoded from exactly its own bytes and copied out.
  std::vector<std::uint8_t> buffer;

  WaitingBundles waiting;
  bool delivering = false;  // the present run has a coroutine delivering the waiting bundles
  std::optional<TimePoint> armedFor;

  // Receiving.

  // Receives until a receive error that is not transient, pausing after a transient one.
  awaitable<void> receive(std::stop_token stop) {
    // A run that ended before its coroutine began must not cancel what the next one waits for.
    if (stop.stop_requested()) co_return;
    asio::steady_timer pause(executor);
    const std::stop_callback cancel(stop, [this, &pause] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      pause.cancel();
    });
    int transientInARow = 0;
    bool ready = false;  // read at once, without waiting for readiness first
    for (;;) {
      std::error_code error;
      if (!ready) {
        const auto [waited] = co_await socket.async_wait(udp::socket::wait_read, nothrow);
        if (stop.stop_requested()) co_return;
        error = waited;
      }
      ready = false;
      if (!error) {
        const Turn turn = readTurn(stop, transientInARow);
        if (stop.stop_requested()) co_return;
        if (turn.more) {
          // The loop's other work (timers) first.
          co_await asio::post(executor, asio::use_awaitable);
          if (stop.stop_requested()) co_return;
          ready = true;
          continue;
        }
        if (!turn.error) continue;
        error = turn.error;
      }
      if (!isTransientReceiveError(error)) {
        if (auto end = std::exchange(onEnd, nullptr)) end(error);
        co_return;
      }
      pause.expires_after(transientErrorPause(++transientInARow));
      co_await pause.async_wait(nothrow);
      if (stop.stop_requested()) co_return;
      ready = true;
    }
  }

  // Reads what is waiting without blocking, at most datagramsPerTurn or bytesPerTurn.
  Turn readTurn(const std::stop_token& stop, int& transientInARow) {
    const int fd = socket.native_handle();
    std::size_t bytes = 0;
    for (std::size_t read = 0; read < options.datagramsPerTurn && bytes < options.bytesPerTurn;
         ++read) {
      udp::endpoint from;
      auto length = static_cast<socklen_t>(from.capacity());
      const ssize_t size =
          ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
      if (size < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return {};
        return {.error = {error, std::system_category()}};
      }
      transientInARow = 0;
      bytes += static_cast<std::size_t>(size);
      from.resize(length);
      handle({buffer.data(), static_cast<std::size_t>(size)},
             {plainAddress(from.address()), from.port()}, stop);
      if (stop.stop_requested()) return {};  // stopped by a handler
    }
    return {.more = true};
  }

  // Handling a datagram.

  void handle(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
              const std::stop_token& stop) {
    if (options.acceptSender && !options.acceptSender(from)) return;
    DecodeResult decoded = decodePacket(datagram);
    if (auto* packet = std::get_if<Packet>(&decoded)) {
      if (auto* message = std::get_if<Message>(packet)) {
        if (options.onMessage) options.onMessage(*message);
      } else {
        handleBundle(std::get<Bundle>(*packet), from, stop);
      }
    } else if (auto* error = std::get_if<DecodeError>(&decoded)) {
      if (options.onMalformed) options.onMalformed(from, error->reason);
    }
  }

  // Returns false when a handler stopped the receiver.
  bool deliverDue(const Bundle& bundle, const std::stop_token& stop) {
    for (const Message& message : bundle.messages) {
      if (options.onMessage) options.onMessage(message);
      if (stop.stop_requested()) return false;
    }
    for (const Bundle& inner : bundle.bundles) {
      if (!deliverDue(inner, stop)) return false;
    }
    return true;
  }

  void handleBundle(Bundle& bundle, const udp::endpoint& from, const std::stop_token& stop) {
    // Both clocks are read together: the due times are the time tags on the steady clock, and
    // time spent in here (delivering what is due now, or a thread preempted) must not move
    // them, or bundles of one instant would lose the order of their time tags.
    const TimePoint steadyNow = clock.now();
    Flattened flat;
    flatten(bundle, std::chrono::nanoseconds::zero(), options.wallClock(), options.maxBundleAhead,
            flat);
    if (const std::string bound = waiting.boundPassed(flat, options); !bound.empty()) {
      drop(from, DropKind::waitingFull,
           bound + "; " + waiting.dropped(flat.bundles, flat.messages));
      return;
    }
    if (flat.farBundles > 0) {
      waiting.dropped(flat.farBundles, flat.farMessages);
      drop(from, DropKind::bundleTooFarAhead,
           "bundle time tag lies more than " + base::formatDuration(options.maxBundleAhead) +
               " ahead");
    }
    if (!deliverDue(bundle, stop)) return;
    if (flat.ahead.empty()) return;
    waiting.add(steadyNow, flat.ahead);
    awaitEarliest();
  }

  void drop(const udp::endpoint& from, DropKind kind, const std::string& reason) const {
    if (options.onDropped) options.onDropped(from, kind, reason);
  }

  // Waiting bundles.

  // Has the earliest waiting bundle delivered when it falls due.
  void awaitEarliest() {
    if (!delivering) {
      delivering = true;
      // The completion holds the state until the coroutine has ended, which may be after the
      // receiver is gone; a handler's exception goes on out of the loop.
      asio::co_spawn(executor, deliver(run.get_token()),
                     [self = shared_from_this()](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                     });
    } else if (armedFor && waiting.queue.begin()->first < *armedFor) {
      dueTimer.cancel();  // the wait for a later bundle; the coroutine arms anew
    }
  }

  // Delivers the waiting bundles as they fall due; ends when none waits, or with the run.
  awaitable<void> deliver(std::stop_token stop) {
    if (stop.stop_requested()) co_return;
    const std::stop_callback cancel(stop, [this] { dueTimer.cancel(); });
    while (!waiting.queue.empty()) {
      const TimePoint earliest = waiting.queue.begin()->first;
      armedFor = earliest;
      dueTimer.expires_after(earliest - clock.now());
      co_await dueTimer.async_wait(nothrow);
      if (stop.stop_requested()) co_return;
      armedFor.reset();
      const TimePoint now = clock.now();
      while (auto messages = waiting.takeDue(now)) {
        for (const Message& message : *messages) {
          if (options.onMessage) options.onMessage(message);
          if (stop.stop_requested()) co_return;
        }
      }
    }
    delivering = false;
  }

  // Ends the present run and begins the next.
  void nextRun() {
    run.request_stop();
    run = std::stop_source();
    delivering = false;
    armedFor.reset();
  }

  void stop() {
    nextRun();
    waiting.clear();
    onEnd = nullptr;
  }
};

Receiver::Receiver(asio::any_io_executor executor, ReceiverOptions options, base::Clock& clock)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), clock)) {}

Receiver::~Receiver() {
  state_->stop();
  // Now, not when the cancelled coroutines have ended: the address is free once this returns.
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

base::Result<> Receiver::bind(const std::string& address) {
  auto resolved = resolveUdp(address, true);
  if (!resolved) return resolved.error();
  return base::resultOf(bindSocket(state_->socket, resolved->front()));
}

udp::endpoint Receiver::localEndpoint() const {
  boost::system::error_code error;
  return state_->socket.local_endpoint(error);
}

void Receiver::start(std::function<void(std::error_code)> onEnd) {
  State& state = *state_;
  state.nextRun();
  state.onEnd = std::move(onEnd);
  if (!state.waiting.queue.empty()) state.awaitEarliest();
  if (state.buffer.empty()) state.buffer.resize(maxDatagram);
  if (!state.socket.is_open()) {
    if (auto end = std::exchange(state.onEnd, nullptr)) {
      end(std::make_error_code(std::errc::bad_file_descriptor));
    }
    return;
  }
  asio::co_spawn(state.executor, state.receive(state.run.get_token()),
                 [self = state_](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
}

void Receiver::stop() {
  state_->stop();
}

void Receiver::handleDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  // Held for the call, so that a handler may drop the receiver meanwhile.
  const std::shared_ptr<State> state = state_;
  state->handle(datagram, {plainAddress(from.address()), from.port()}, state->run.get_token());
}

std::size_t Receiver::waitingBytes(const std::vector<Message>& messages) {
  return waitingNodeBytes + heldBytes(messages);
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

}  // namespace osc
