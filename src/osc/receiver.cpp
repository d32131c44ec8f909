// The receiver: reads the socket in bounded turns on the caller's event loop, hands each
// message to one handler at once, and keeps the bundles whose time tags lie ahead in one queue
// ordered by due time, with one timer armed for the earliest. Nothing here takes a task or a
// timer per bundle, so what a sender can make it hold is what the bounds count.

#include "osc/receiver.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/duration.h"
#include "base/wall_clock.h"
#include "osc/address.h"
#include "osc/codec.h"
#include "osc/held.h"
#include "osc/timetag.h"

namespace osc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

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
using WaitingQueue = std::multimap<Clock::time_point, Waiting>;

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

}  // namespace

struct Receiver::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, ReceiverOptions options)
      : executor(executor),
        options(std::move(options)),
        socket(executor),
        dueTimer(executor),
        pauseTimer(executor) {}

  asio::any_io_executor executor;
  ReceiverOptions options;
  udp::socket socket;
  asio::steady_timer dueTimer;    // armed for the earliest waiting bundle
  asio::steady_timer pauseTimer;  // after a transient receive error
  std::function<void(std::error_code)> onEnd;
  // A start or stop begins a new generation; handlers of an older one do nothing.
  std::uint64_t generation = 0;
  int transientInARow = 0;
  // Reused for every datagram: each is decoded from exactly its own bytes and copied out.
  std::vector<std::uint8_t> buffer;

  WaitingQueue waiting;
  std::size_t bytesWaiting = 0;
  std::optional<Clock::time_point> armedFor;
  std::uint64_t bundlesDropped = 0;
  std::uint64_t messagesDropped = 0;

  // Receiving.

  void waitReadable() {
    socket.async_wait(udp::socket::wait_read, [weak = weak_from_this(),
                                               turn = generation](boost::system::error_code error) {
      auto self = weak.lock();
      if (!self || self->generation != turn) return;
      if (error == asio::error::operation_aborted) return;
      if (error) {
        self->failed(error);
      } else {
        self->readTurn();
      }
    });
  }

  // Reads what is waiting without blocking, at most datagramsPerTurn, then waits for
  // readiness again or, with more waiting, lets the loop's other work in first.
  void readTurn() {
    const std::uint64_t turn = generation;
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
        if (error == EAGAIN || error == EWOULDBLOCK) {
          waitReadable();
          return;
        }
        failed({error, std::system_category()});
        return;
      }
      transientInARow = 0;
      bytes += static_cast<std::size_t>(size);
      from.resize(length);
      handle({buffer.data(), static_cast<std::size_t>(size)},
             {plainAddress(from.address()), from.port()});
      if (generation != turn) return;  // stopped by a handler
    }
    asio::post(executor, [weak = weak_from_this(), turn] {
      auto self = weak.lock();
      if (self && self->generation == turn) self->readTurn();
    });
  }

  void failed(std::error_code error) {
    if (isTransientReceiveError(error)) {
      pauseTimer.expires_after(transientErrorPause(++transientInARow));
      pauseTimer.async_wait(
          [weak = weak_from_this(), turn = generation](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || self->generation != turn || error) return;
            self->readTurn();
          });
      return;
    }
    ++generation;
    if (auto end = std::exchange(onEnd, nullptr)) end(error);
  }

  // Handling a datagram.

  void handle(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
    if (options.acceptSender && !options.acceptSender(from)) return;
    DecodeResult decoded = decodePacket(datagram);
    if (auto* packet = std::get_if<Packet>(&decoded)) {
      if (auto* message = std::get_if<Message>(packet)) {
        if (options.onMessage) options.onMessage(*message);
      } else {
        handleBundle(std::get<Bundle>(*packet), from);
      }
    } else if (auto* error = std::get_if<DecodeError>(&decoded)) {
      if (options.onMalformed) options.onMalformed(from, error->reason);
    }
  }

  // Moves the messages of bundles due ahead out into `out`, and empties far-off bundles; what
  // is left in the packet is due now. An inner bundle is due at the later of its own and its
  // outer time tag; the wall clock is read once for the whole packet.
  void flatten(Bundle& bundle, std::chrono::nanoseconds outerDelay,
               std::chrono::system_clock::time_point now, Flattened& out) const {
    const auto delay = std::max(outerDelay, timeTagDelay(bundle.timeTag, now));
    if (delay > options.maxBundleAhead) {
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
      const std::size_t bytes = waitingBytes(bundle.messages);
      out.aheadBytes += bytes;
      out.ahead.push_back({delay, std::move(bundle.messages), bytes});
      bundle.messages.clear();
    }
    for (Bundle& inner : bundle.bundles) flatten(inner, delay, now, out);
  }

  // Returns false when a handler stopped the receiver.
  bool deliverDue(const Bundle& bundle, std::uint64_t turn) {
    for (const Message& message : bundle.messages) {
      if (options.onMessage) options.onMessage(message);
      if (generation != turn) return false;
    }
    for (const Bundle& inner : bundle.bundles) {
      if (!deliverDue(inner, turn)) return false;
    }
    return true;
  }

  void handleBundle(Bundle& bundle, const udp::endpoint& from) {
    // Both clocks are read together: the due times are the time tags on the steady clock, and
    // time spent in here (delivering what is due now, or a thread preempted) must not move
    // them, or bundles of one instant would lose the order of their time tags.
    const auto steadyNow = Clock::now();
    Flattened flat;
    flatten(bundle, std::chrono::nanoseconds::zero(), base::wallClockNow(), flat);
    if (!flat.ahead.empty()) {
      std::string bound;
      if (waiting.size() + flat.ahead.size() > options.maxBundlesWaiting) {
        bound = "more than " + std::to_string(options.maxBundlesWaiting) +
                " bundles would wait for their time tags";
      } else if (bytesWaiting + flat.aheadBytes > options.maxBytesWaiting) {
        bound = "bundles waiting for their time tags would hold more than " +
                std::to_string(options.maxBytesWaiting) + " bytes";
      }
      if (!bound.empty()) {
        bundlesDropped += flat.bundles;
        messagesDropped += flat.messages;
        drop(from, DropKind::waitingFull,
             bound + "; " + std::to_string(bundlesDropped) + " bundles and " +
                 std::to_string(messagesDropped) + " messages dropped in all");
        return;
      }
    }
    if (flat.farBundles > 0) {
      bundlesDropped += flat.farBundles;
      messagesDropped += flat.farMessages;
      drop(from, DropKind::bundleTooFarAhead,
           "bundle time tag lies more than " + base::formatDuration(options.maxBundleAhead) +
               " ahead");
    }
    const std::uint64_t turn = generation;
    if (!deliverDue(bundle, turn)) return;
    if (flat.ahead.empty()) return;
    for (Flattened::Ahead& ahead : flat.ahead) {
      bytesWaiting += ahead.bytes;
      waiting.emplace(steadyNow + ahead.delay, Waiting{std::move(ahead.messages), ahead.bytes});
    }
    arm();
  }

  void drop(const udp::endpoint& from, DropKind kind, const std::string& reason) const {
    if (options.onDropped) options.onDropped(from, kind, reason);
  }

  // Waiting bundles.

  void arm() {
    if (waiting.empty()) return;  // a timer still armed finds nothing due and stays idle
    const Clock::time_point earliest = waiting.begin()->first;
    if (armedFor == earliest) return;
    armedFor = earliest;
    dueTimer.expires_at(earliest);  // cancels the wait for a later bundle
    dueTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      if (!self || error) return;
      self->armedFor.reset();
      self->deliverWaiting();
    });
  }

  void deliverWaiting() {
    const std::uint64_t turn = generation;
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.begin()->first <= now) {
      auto node = waiting.extract(waiting.begin());
      bytesWaiting -= node.mapped().bytes;
      for (const Message& message : node.mapped().messages) {
        if (options.onMessage) options.onMessage(message);
        if (generation != turn) return;
      }
    }
    arm();
  }

  void stop() {
    ++generation;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    pauseTimer.cancel();
    dueTimer.cancel();
    armedFor.reset();
    waiting.clear();
    bytesWaiting = 0;
    onEnd = nullptr;
  }
};

Receiver::Receiver(asio::any_io_executor executor, ReceiverOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

Receiver::~Receiver() {
  state_->stop();
}

std::error_code Receiver::bind(const std::string& address) {
  auto resolved = resolveUdp(address, true);
  if (!resolved) return resolved.error();
  return bindSocket(state_->socket, resolved->front());
}

udp::endpoint Receiver::localEndpoint() const {
  boost::system::error_code error;
  return state_->socket.local_endpoint(error);
}

void Receiver::start(std::function<void(std::error_code)> onEnd) {
  State& state = *state_;
  ++state.generation;
  state.onEnd = std::move(onEnd);
  state.transientInARow = 0;
  if (state.buffer.empty()) state.buffer.resize(maxDatagram);
  if (!state.socket.is_open()) {
    state.failed(std::make_error_code(std::errc::bad_file_descriptor));
    return;
  }
  state.waitReadable();
}

void Receiver::stop() {
  state_->stop();
}

void Receiver::handleDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  // Held for the call, so that a handler may drop the receiver meanwhile.
  const std::shared_ptr<State> state = state_;
  state->handle(datagram, {plainAddress(from.address()), from.port()});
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
