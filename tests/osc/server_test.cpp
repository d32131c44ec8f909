/*
 * Drives the UDP server through real loopback sockets and checks what reaches its handlers and
 * callbacks, in which order, when and on which thread. A fixture runs the server on its own thread
 * and records everything under one mutex; options and hooks are set before it starts, and tests
 * read copies of the records. With a hand-off configured, messages wait until the owner runs it or
 * the server's thread takes them, so those tests compare thread ids. Positive results are polled
 * for with a time limit, while tests that expect nothing to happen first make sure the server has
 * read what was sent. The dispatcher, bind failures and the error rules are tested by direct
 * calls.
 */
#include "osc/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "osc/codec.h"
#include "support/process.h"
#include "udp_peer.h"

namespace osc {
namespace {

using namespace std::chrono_literals;
using osc_testing::UdpPeer;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A receiver on its own thread that records every message and every malformed report.
class RunningServer {
 public:
  // One dispatch as the handler saw it. The thread id tells whether the server's thread or the
  // caller of a hand-off's run delivered it.
  struct Received {
    Message message;
    Clock::time_point at;
    Clock::time_point arrived;  // as the server told the handler
    std::thread::id thread;
  };

  explicit RunningServer(std::string host = "127.0.0.1", std::string bindHost = "")
      : port_(testing_support::freeUdpPort()), host_(std::move(host)) {
    // The catch-all address records each dispatched message whatever its address. The callbacks
    // here capture this, so the fixture has to stay where it was built; its mutex already rules
    // out copying and moving.
    dispatcher_.addMsgHandler(
        "*", Dispatcher::TimedHandler([this](const Message& message, Clock::time_point arrived) {
          // Runs before the lock is taken: a hook that blocks would otherwise hold mutex_ and
          // stall the malformed and dropped callbacks and every reader in the test.
          if (beforeRecord) beforeRecord(message);
          std::lock_guard lock(mutex_);
          // The clock is read after the hook, so time spent blocked there shows in `at` but not in
          // `arrived`.
          messages_.push_back({message, Clock::now(), arrived, std::this_thread::get_id()});
        }));
    options_.address = (bindHost.empty() ? host_ : bindHost) + ":" + std::to_string(port_);
    options_.dispatcher = &dispatcher_;
    options_.onMalformed = [this](const boost::asio::ip::udp::endpoint& from,
                                  const std::string& reason) {
      std::lock_guard lock(mutex_);
      malformed_.push_back(from.address().to_string() + " " + reason);
    };
    options_.onDropped = [this](const boost::asio::ip::udp::endpoint& from, DropKind kind,
                                const std::string& reason) {
      std::lock_guard lock(mutex_);
      dropped_.push_back({kind, from.address().to_string() + " " + reason});
    };
  }
  ~RunningServer() {
    // After stop() the thread is no longer joinable. Otherwise it has to be joined here, because
    // destroying a joinable std::thread ends the process.
    if (thread_.joinable()) {
      stop_.request_stop();
      thread_.join();
    }
  }

  void start() {
    options_.stop = stop_.get_token();
    // end_ is written by this thread without a lock; stop() reads it after join, which orders the
    // two.
    thread_ = std::thread([this] { end_ = listenAndServe(options_); });
    // A datagram sent before the socket is bound would be lost. A failed ASSERT here leaves only
    // start(), not the test that called it.
    ASSERT_TRUE(osc_testing::waitUntilBound(host_, port_));
  }
  // Needs a started server and works once: joining a thread that is not joinable throws.
  ServerEnd stop() {
    stop_.request_stop();
    thread_.join();
    return end_;
  }

  int port() const { return port_; }
  boost::asio::ip::udp::endpoint endpoint() const { return osc_testing::endpoint(host_, port_); }
  // Change options before start(); afterwards the server's thread reads them with no lock.
  ServerOptions& options() { return options_; }

  // Returns a copy, so the caller can go through it while the server keeps recording.
  std::vector<Received> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Locks through messages(). Taking mutex_ here as well would deadlock, since std::mutex is not
  // recursive.
  std::vector<std::string> addresses() {
    std::vector<std::string> out;
    for (const Received& r : messages()) out.push_back(r.message.address);
    return out;
  }
  std::vector<std::string> malformed() {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  struct Dropped {
    DropKind kind;
    std::string text;
    bool operator==(const Dropped&) const = default;
  };
  std::vector<Dropped> dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Returns true at count or more and false on timeout, so tests that need an exact number compare
  // the list afterwards.
  bool waitForDropped(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    return testing_support::eventually([&] { return dropped().size() >= count; }, timeout);
  }
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    return testing_support::eventually([&] { return messages().size() >= count; }, timeout);
  }

  // Optional hook, called on whichever thread dispatches. Set it before start().
  std::function<void(const Message&)> beforeRecord;

 private:
  int port_;
  std::string host_;
  Dispatcher dispatcher_;
  ServerOptions options_;
  // Its token goes into the options in start(); stop() and the destructor request the stop through
  // it.
  std::stop_source stop_;
  std::thread thread_;
  ServerEnd end_;
  // Guards the three record vectors below.
  std::mutex mutex_;
  std::vector<Received> messages_;
  std::vector<std::string> malformed_;
  std::vector<Dropped> dropped_;
};

// Lets GoogleTest print readable values when a comparison of dropped reports fails; the kind
// appears as its number.
std::ostream& operator<<(std::ostream& out, const RunningServer::Dropped& dropped) {
  return out << static_cast<int>(dropped.kind) << " " << dropped.text;
}

// The size field in front of each bundle element, most significant byte first: 300 is 0x12C and
// gives 00 00 01 2C.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

TEST(Server, DecodesWhatAnIndependentSenderSends) {
  RunningServer server;
  server.start();
  // Eight type tags but five values: T, F and N carry their meaning in the tag and take no
  // argument.
  testing_support::Process oscsend({"oscsend", "127.0.0.1", std::to_string(server.port()),
                                    "/cards/wlive/1/$stat/sdfree", "sifhdTFN", "REC", "-42",
                                    "600000.5", "9000000000", "0.25"});
  ASSERT_EQ(oscsend.waitExit(5s), 0) << oscsend.err();
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.messages()[0].message,
            (Message{"/cards/wlive/1/$stat/sdfree",
                     {std::string("REC"), std::int32_t{-42}, 600000.5f, std::int64_t{9000000000},
                      0.25, true, false, Nil{}}}));
  // Ending in the receive phase shows that the bind had succeeded and the stop request ended the
  // loop.
  EXPECT_EQ(server.stop().phase, ServerEnd::Phase::receive);
}

TEST(Server, BundlesWaitForTheirOwnTimeTags) {
  RunningServer server;
  server.start();
  UdpPeer peer;
  // The inner bundle stands first in the datagram, yet is delivered after the outer messages.
  const Bytes inner = encodeBundle(Bundle{TimeTag{1}, {Message{"/now/inner", {}}}, {}});
  // Starts with just the bundle header and appends the elements by hand. Bundle keeps messages and
  // inner bundles in separate lists, so it cannot say that an inner bundle comes first.
  Bytes immediate = encodeBundle(Bundle{TimeTag{1}, {}, {}});
  for (const Bytes& part : {be32(inner.size()), inner}) {
    immediate.insert(immediate.end(), part.begin(), part.end());
  }
  for (const char* address : {"/now/1", "/now/2"}) {
    const Bytes message = encodeMessage(Message{address, {}});
    for (const Bytes& part : {be32(message.size()), message}) {
      immediate.insert(immediate.end(), part.begin(), part.end());
    }
  }
  // Two clocks on purpose: time tags are wall-clock times, while the delays below are measured on
  // the steady clock.
  const auto sentAt = Clock::now();
  const auto due = std::chrono::system_clock::now() + 1s;
  // Sent first but due in a second. Its inner bundle is tagged immediate, yet must not overtake
  // the outer one it sits in.
  peer.sendTo(server.endpoint(),
              encodeBundle(Bundle{timeTagFromTime(due),
                                  {Message{"/later/1", {}}},
                                  {Bundle{TimeTag{1}, {Message{"/later/2", {}}}, {}}}}));
  peer.sendTo(server.endpoint(), immediate);
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/between", {}}));

  ASSERT_TRUE(server.waitForMessages(4));
  // Four messages are in while the dated bundle still waits, so a waiting bundle does not hold up
  // later datagrams.
  EXPECT_EQ(server.addresses(),
            (std::vector<std::string>{"/now/1", "/now/2", "/now/inner", "/between"}));
  ASSERT_TRUE(server.waitForMessages(6, 5s));
  const auto messages = server.messages();
  EXPECT_EQ(messages[4].message.address, "/later/1");
  EXPECT_EQ(messages[5].message.address, "/later/2");
  // Due after 1 s; the 900 ms bound leaves 100 ms of slack.
  EXPECT_GE(messages[4].at - sentAt, 900ms);
  EXPECT_LT(messages[3].at - sentAt, 500ms);
}

TEST(Server, MalformedDatagramsAreReportedAndReceivingGoesOn) {
  RunningServer server;
  server.start();
  UdpPeer peer;
  // Five datagrams but three reports: this empty one, the address without type tags, and the
  // unknown tag 'c'. The bare "hello" gives none and the last one is valid.
  peer.sendTo(server.endpoint(), {});
  peer.sendTo(server.endpoint(), {'/', 'a', 0, 0});
  peer.sendTo(server.endpoint(), {'h', 'e', 'l', 'l', 'o'});  // no packet at all: silent
  peer.sendTo(server.endpoint(), {'/', 'a', 0, 0, ',', 'c', 0, 0, 0, 0, 0, 'x'});
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/after", {std::int32_t{1}}}));
  // "/after" was sent last, so once it is recorded the bad datagrams before it have been read.
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.addresses(), std::vector<std::string>{"/after"});
  EXPECT_EQ(server.malformed(),
            (std::vector<std::string>{"127.0.0.1 empty datagram",
                                      "127.0.0.1 message has no type-tag string",
                                      "127.0.0.1 type tag 'c' is not supported"}));
}

TEST(Server, RefusedSendersAreDroppedWithoutAWord) {
  RunningServer server;
  server.options().acceptSender = [](const boost::asio::ip::udp::endpoint& from) {
    return from.address().to_string() == "127.0.0.1";
  };
  server.start();
  UdpPeer stranger("127.0.0.2");
  UdpPeer console("127.0.0.1");
  stranger.sendTo(server.endpoint(),
                  encodeMessage(Message{"/cards/wlive/1/$stat/state", {std::string("REC")}}));
  // From an accepted sender an empty datagram is reported as malformed. No report here shows that
  // the sender is checked before the content.
  stranger.sendTo(server.endpoint(), {});
  // Sent last, so that its arrival means the stranger's datagrams have been dealt with.
  console.sendTo(server.endpoint(), encodeMessage(Message{"/from/console", {}}));
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.addresses(), std::vector<std::string>{"/from/console"});
  EXPECT_TRUE(server.malformed().empty());
}

TEST(Server, SlowHandlersDoNotHoldUpReceiving) {
  RunningServer server;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  server.beforeRecord = [&](const Message& message) {
    if (message.address != "/slow") return;
    std::unique_lock lock(mutex);
    // The limit of 10 s keeps a failing test from hanging. The predicate covers spurious wake-ups
    // and a release that came before the wait.
    released.wait_for(lock, 10s, [&] { return release; });
  };
  server.start();
  UdpPeer peer;
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/slow", {}}));
  peer.sendTo(server.endpoint(), {});
  // The malformed report comes from the receive loop while the handler still blocks.
  EXPECT_TRUE(testing_support::eventually([&] { return server.malformed().size() == 1; }, 5s));
  {
    // The flag changes under the mutex, so the handler cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(server.waitForMessages(1));
}

// The handler blocks on "/slow" until released, so that what follows stays queued.
class BlockedHandler {
 public:
  // Takes over the server's beforeRecord hook, so it has to be built before the server starts.
  explicit BlockedHandler(RunningServer& server) {
    server.beforeRecord = [this](const Message& message) {
      if (message.address != "/slow") return;
      std::unique_lock lock(mutex_);
      // Set under the lock before waiting, so a test that sees it knows "/slow" has left the queue
      // and is in the handler.
      blocked_ = true;
      released_.wait_for(lock, 10s, [&] { return release_; });
    };
  }
  // Once the handler holds "/slow", and so the queue behind it is empty.
  bool waitUntilBlocked() {
    return testing_support::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return blocked_;
        },
        5s);
  }
  // Also runs when a failed ASSERT leaves the test early, so that the handler does not sit out its
  // 10 s.
  ~BlockedHandler() { release(); }
  // May be called more than once: tests call it, and the destructor calls it again. The
  // notification follows the unlock, so the woken handler can take the mutex at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  bool blocked_ = false;
};

Bytes bundleOf(TimeTag tag, std::vector<Message> messages) {
  return encodeBundle(Bundle{tag, std::move(messages), {}});
}

// Measures the packet as decoding builds it, since that is what the server's byte limits count. A
// datagram that does not decode makes std::get throw.
std::size_t decodedSize(const Bytes& datagram) {
  const Packet packet = std::get<Packet>(decodePacket(datagram));
  if (const auto* message = std::get_if<Message>(&packet)) return heldBytes(*message);
  return heldBytes(std::get<Bundle>(packet));
}

TEST(ServerBounds, BundlesFurtherAheadThanTheLimitAreDropped) {
  RunningServer server;
  // With a limit of 3 s, a bundle 1.5 s ahead is kept and one 4.5 s ahead is dropped, each 1.5 s
  // clear of the limit so that scheduling delays do not matter.
  server.options().maxBundleAhead = 3s;
  server.start();
  UdpPeer peer;
  const auto now = std::chrono::system_clock::now();
  peer.sendTo(server.endpoint(), bundleOf(timeTagFromTime(now + 1500ms), {{"/within", {}}}));
  peer.sendTo(server.endpoint(), bundleOf(timeTagFromTime(now + 4500ms), {{"/beyond", {}}}));
  // Inside an immediate bundle: its messages go, its far-off inner bundle is dropped.
  peer.sendTo(server.endpoint(),
              encodeBundle(Bundle{TimeTag{1},
                                  {Message{"/outer", {}}},
                                  {Bundle{timeTagFromTime(now + 4500ms), {{"/inner", {}}}, {}}}}));
  ASSERT_TRUE(server.waitForDropped(2));
  ASSERT_TRUE(server.waitForMessages(2));
  // "/outer" is immediate and so comes before "/within", although it was sent after it.
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"/outer", "/within"}));
  const RunningServer::Dropped tooFar{DropKind::bundleTooFarAhead,
                                      "127.0.0.1 bundle time tag lies more than 3s ahead"};
  // The same text twice: the limit holds for a whole datagram's bundle and for one nested in an
  // immediate bundle.
  EXPECT_EQ(server.dropped(), (std::vector<RunningServer::Dropped>{tooFar, tooFar}));
}

TEST(ServerBounds, BytesWaitingForTimeTagsAreBoundedAsDecoded) {
  RunningServer server;
  // Tiny messages: decoded they hold several times their size on the wire (a little under
  // four times on 32-bit targets), well past the 1.5 times that tells the two counts apart.
  const Bytes first = bundleOf(TimeTag{}, std::vector<Message>(50, Message{"/t", {}}));
  const std::size_t size = decodedSize(first);
  // Makes the test tell the two counts apart: with a limit of 2 * size, more than six times the
  // wire size, all three dated bundles would fit if wire bytes were counted, and none would be
  // dropped.
  EXPECT_GT(size, 3 * first.size());
  server.options().maxBytesWaiting = 2 * size;
  server.start();
  UdpPeer peer;
  const auto due = timeTagFromTime(std::chrono::system_clock::now() + 1s);
  const auto dated = [&](const char* address) {
    return bundleOf(due, std::vector<Message>(50, Message{address, {}}));
  };
  peer.sendTo(server.endpoint(), dated("/a"));
  peer.sendTo(server.endpoint(), dated("/b"));
  peer.sendTo(server.endpoint(), dated("/c"));  // one byte-for-byte like them too many
  peer.sendTo(server.endpoint(), bundleOf(TimeTag{1}, {{"/now", {}}}));  // waits for nothing
  ASSERT_TRUE(server.waitForDropped(1));
  EXPECT_EQ(server.dropped()[0],
            (RunningServer::Dropped{DropKind::waitingFull,
                                    "127.0.0.1 bundles waiting for their time tags would hold "
                                    "more than " +
                                        std::to_string(2 * size) + " bytes"}));
  // "/now" and 50 messages each from "/a" and "/b" make 101.
  ASSERT_TRUE(server.waitForMessages(101));
  std::vector<std::string> addresses = server.addresses();
  EXPECT_EQ(addresses.front(), "/now");
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "/c"), 0);
  // Delivered bundles give their room back.
  peer.sendTo(server.endpoint(), bundleOf(timeTagFromTime(std::chrono::system_clock::now() + 200ms),
                                          std::vector<Message>(50, Message{"/d", {}})));
  // The 50 "/d" messages bring the total to 151. They would have been dropped if the first two
  // bundles still counted against the limit.
  ASSERT_TRUE(server.waitForMessages(151));
  EXPECT_EQ(server.dropped().size(), 1u);
}

TEST(ServerBounds, MessagesBeyondTheQueueLimitAreDroppedAndCounted) {
  RunningServer server;
  server.options().maxMessagesQueued = 3;
  BlockedHandler blocked(server);
  server.start();
  UdpPeer peer;
  // Occupies the handler so that later messages pile up. It has left the queue once the handler
  // holds it, and so does not count towards the limit of 3.
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/slow", {}}));
  ASSERT_TRUE(blocked.waitUntilBlocked());
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/q1", {}}));
  // Each message of a bundle takes its own place: "/q1", "/q2" and "/q3" fill the queue.
  peer.sendTo(server.endpoint(), bundleOf(TimeTag{1}, {{"/q2", {}}, {"/q3", {}}}));
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/over", {}}));
  peer.sendTo(server.endpoint(), bundleOf(TimeTag{1}, {{"/over", {}}, {"/over", {}}}));
  // Waits for the drops before releasing; otherwise the queue could empty and let the "/over"
  // messages in.
  ASSERT_TRUE(server.waitForDropped(2));
  blocked.release();
  ASSERT_TRUE(server.waitForMessages(4));
  // The queue has room again.
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/after", {}}));
  ASSERT_TRUE(server.waitForMessages(5));
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"/slow", "/q1", "/q2", "/q3", "/after"}));
  // One report per datagram with a running total: 1 after the single message, then 1 + 2 = 3 after
  // the bundle of two.
  EXPECT_EQ(server.dropped(), (std::vector<RunningServer::Dropped>{
                                  {DropKind::queueFull,
                                   "127.0.0.1 the handler's queue is full; 1 messages dropped "
                                   "in all"},
                                  {DropKind::queueFull,
                                   "127.0.0.1 the handler's queue is full; 3 messages dropped "
                                   "in all"}}));
}

TEST(ServerBounds, QueueIsBoundedInDecodedBytesToo) {
  RunningServer server;
  const Bytes big = encodeMessage(Message{"/big", {std::string(3000, 'x')}});
  // Room for exactly two such messages, so the third is dropped by size although the queue holds
  // only two.
  server.options().maxBytesQueued = 2 * decodedSize(big);
  BlockedHandler blocked(server);
  server.start();
  UdpPeer peer;
  peer.sendTo(server.endpoint(), encodeMessage(Message{"/slow", {}}));
  ASSERT_TRUE(blocked.waitUntilBlocked());
  for (int i = 0; i < 3; ++i) peer.sendTo(server.endpoint(), big);
  ASSERT_TRUE(server.waitForDropped(1));
  blocked.release();
  ASSERT_TRUE(server.waitForMessages(3));
  // Gives a third "/big" that was queued by mistake time to show up before the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"/slow", "/big", "/big"}));
  EXPECT_EQ(server.dropped().size(), 1u);
}

// Once the receive loop has read everything sent before, and so handed it over: it reports the
// empty datagram sent last while it reads, and hands the burst over right after.
void settle(RunningServer& server, UdpPeer& peer) {
  // Counted before sending, so that reports from earlier calls do not satisfy the wait.
  const std::size_t reported = server.malformed().size();
  peer.sendTo(server.endpoint(), {});
  ASSERT_TRUE(
      testing_support::eventually([&] { return server.malformed().size() > reported; }, 5s));
  std::this_thread::sleep_for(50ms);
}

Bytes message(const std::string& address) {
  return encodeMessage(Message{address, {}});
}

// Long enough that no test reaches it by waiting.
constexpr HandOff::Limits ownerTakesAll{.messages = 1000, .maxWait = std::chrono::hours(1)};

TEST(HandOff, WaitsForRunWhichDispatchesOnTheCallingThreadInOrder) {
  HandOff handOff(ownerTakesAll);
  handOff.run();  // no server yet: nothing to do
  RunningServer server;
  // Declared before the server and therefore destroyed after it, so the pointer in the options
  // stays valid for the server's whole life.
  server.options().handOff = &handOff;
  server.start();
  const auto sentAt = Clock::now();
  testing_support::Process oscsend(
      {"oscsend", "127.0.0.1", std::to_string(server.port()), "/first", "i", "7"});
  ASSERT_EQ(oscsend.waitExit(5s), 0) << oscsend.err();
  UdpPeer peer;
  for (const char* address : {"/m1", "/m2", "/m3"})
    peer.sendTo(server.endpoint(), message(address));
  settle(server, peer);
  // All four messages have been received by now, yet none is dispatched without a run.
  EXPECT_TRUE(server.messages().empty());

  const auto runAt = Clock::now();
  handOff.run();
  const auto received = server.messages();
  ASSERT_EQ(server.addresses(), (std::vector<std::string>{"/first", "/m1", "/m2", "/m3"}));
  EXPECT_EQ(received[0].message.arguments, (std::vector<Argument>{std::int32_t{7}}));
  for (const RunningServer::Received& r : received) {
    // run() calls the handlers itself, so they see this thread and not the server's.
    EXPECT_EQ(r.thread, std::this_thread::get_id()) << r.message.address;
    // The arrival time lies between sending and the run, so it was taken on receipt and not at
    // dispatch.
    EXPECT_GE(r.arrived, sentAt) << r.message.address;
    EXPECT_LE(r.arrived, runAt) << r.message.address;
  }
  EXPECT_LE(received[0].arrived, received[3].arrived);

  // The first run took everything, so a second one dispatches nothing again.
  handOff.run();
  EXPECT_EQ(server.messages().size(), 4u);
  // What arrives later waits for the next run, and only it is dispatched then.
  peer.sendTo(server.endpoint(), message("/later"));
  settle(server, peer);
  EXPECT_EQ(server.messages().size(), 4u);
  handOff.run();
  EXPECT_EQ(server.addresses().back(), "/later");
  EXPECT_EQ(server.messages().size(), 5u);
}

// What waits is taken by the server's own thread, without a run, once the trigger arrives.
TEST(HandOff, ServerThreadTakesWhatWaitsWhen) {
  // One way of making the server's thread step in. Two messages that stay below the case's limits
  // are waiting before each trigger.
  struct Case {
    std::string name;
    HandOff::Limits limits;
    std::chrono::milliseconds pause;  // before the trigger is sent
    Bytes trigger;
    std::vector<std::string> triggered;  // what the trigger itself adds
  };
  // With two messages waiting, "/third" reaches the limit of 3, and an address of 5001 characters
  // exceeds 4096 bytes by itself. The bundle is immediate and far below any limit, so it is its
  // being a bundle that counts. In the last case the pause of 100 ms is twice maxWait.
  const std::vector<Case> cases = {
      {"the message limit is reached",
       {.messages = 3, .maxWait = std::chrono::hours(1)},
       0ms,
       message("/third"),
       {"/third"}},
      {"the byte limit is reached",
       {.messages = 1000, .bytes = 4096, .maxWait = std::chrono::hours(1)},
       0ms,
       message("/" + std::string(5000, 'x')),
       {"/" + std::string(5000, 'x')}},
      {"a bundle arrives",
       ownerTakesAll,
       0ms,
       bundleOf(TimeTag{1}, {{"/b1", {}}, {"/b2", {}}}),
       {"/b1", "/b2"}},
      {"the oldest has waited maxWait and more arrives",
       {.messages = 1000, .maxWait = 50ms},
       100ms,
       message("/late"),
       {"/late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOff handOff(c.limits);
    RunningServer server;
    server.options().handOff = &handOff;
    server.start();
    UdpPeer peer;
    peer.sendTo(server.endpoint(), message("/first"));
    peer.sendTo(server.endpoint(), message("/second"));
    settle(server, peer);
    std::this_thread::sleep_for(c.pause);
    // Waiting alone takes nothing: only a further datagram does.
    EXPECT_TRUE(server.messages().empty());
    peer.sendTo(server.endpoint(), c.trigger);
    // What was waiting goes first and the trigger after it, so the order of arrival holds even
    // when the server's thread takes over.
    std::vector<std::string> expected = {"/first", "/second"};
    expected.insert(expected.end(), c.triggered.begin(), c.triggered.end());
    ASSERT_TRUE(server.waitForMessages(expected.size()));
    EXPECT_EQ(server.addresses(), expected);
    for (const RunningServer::Received& r : server.messages()) {
      // This test never calls run(), and the ids confirm that the server's thread did the
      // dispatching.
      EXPECT_NE(r.thread, std::this_thread::get_id()) << r.message.address;
    }
  }
}

TEST(HandOff, RightAfterAFloodWhatFollowsIsTakenAtOnceUntilMaxWaitPasses) {
  // "/flood1" and "/flood2" reach the limit of 2 and are taken by the server's thread, which
  // starts the period this test is about.
  HandOff handOff({.messages = 2, .maxWait = 500ms});
  RunningServer server;
  server.options().handOff = &handOff;
  server.start();
  UdpPeer peer;
  peer.sendTo(server.endpoint(), message("/flood1"));
  peer.sendTo(server.endpoint(), message("/flood2"));
  ASSERT_TRUE(server.waitForMessages(2));
  // A single message is below the limit of 2 and would normally wait, but it comes within 500 ms
  // of the flood and is delivered without a run.
  peer.sendTo(server.endpoint(), message("/tail"));
  ASSERT_TRUE(server.waitForMessages(3));
  // Longer than maxWait, so the after-effect of the flood is over and "/quiet" waits for run()
  // again.
  std::this_thread::sleep_for(600ms);
  peer.sendTo(server.endpoint(), message("/quiet"));
  settle(server, peer);
  EXPECT_EQ(server.messages().size(), 3u);
  handOff.run();
  EXPECT_EQ(server.addresses(),
            (std::vector<std::string>{"/flood1", "/flood2", "/tail", "/quiet"}));
}

// An owner that runs the hand-off regularly gets what arrives back once maxWait has passed
// after a flood, even while datagrams keep coming more often than maxWait: a single flood (or
// a single stall of the owner) must not hand every later burst to the server's thread for
// good.
TEST(HandOff, AfterAFloodTheOwnerGetsWhatFollowsBackWhileDatagramsKeepComing) {
  HandOff handOff({.messages = 3, .maxWait = 300ms});
  RunningServer server;
  server.options().handOff = &handOff;
  server.start();
  UdpPeer peer;
  // Three messages reach the limit, so the server's thread takes them.
  for (int i = 0; i < 3; ++i) peer.sendTo(server.endpoint(), message("/flood"));
  ASSERT_TRUE(server.waitForMessages(3));
  const auto floodTaken = Clock::now();
  // As the monitor loop does: a burst, then a run a little later, well within maxWait.
  for (int i = 0; i < 8; ++i) {
    peer.sendTo(server.endpoint(), message("/steady" + std::to_string(i)));
    settle(server, peer);
    std::this_thread::sleep_for(50ms);
    handOff.run();
  }
  // Checks that the steady phase was long enough for the result below to mean something.
  ASSERT_GE(Clock::now() - floodTaken, 2 * 300ms);
  const auto received = server.messages();
  // 3 flood messages and 8 steady ones. Which thread took the early steady ones is left open; the
  // last one must be the owner's.
  ASSERT_EQ(received.size(), 11u);
  EXPECT_EQ(received.back().thread, std::this_thread::get_id())
      << "still taken by the server's thread "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodTaken).count()
      << " ms after the flood";
}

// What waits in the hand-off holds its place in the queue until it is dispatched.
TEST(HandOff, QueueBoundsCountWhatWaits) {
  const Bytes big = encodeMessage(Message{"/big", {std::string(3000, 'x')}});
  struct Case {
    std::string name;
    std::size_t maxMessages;
    std::size_t maxBytes;
  };
  // Each case lets one limit bite and leaves the other far away: two messages with 1 MiB of room,
  // or 8192 messages with room for the bytes of two.
  const std::vector<Case> cases = {
      {"by count", 2, std::size_t{1} << 20},
      {"by bytes", 8192, 2 * decodedSize(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOff handOff(ownerTakesAll);
    RunningServer server;
    server.options().handOff = &handOff;
    server.options().maxMessagesQueued = c.maxMessages;
    server.options().maxBytesQueued = c.maxBytes;
    server.start();
    UdpPeer peer;
    // Two fit under either limit and wait in the hand-off; the third is dropped, though no handler
    // is running.
    for (int i = 0; i < 3; ++i) peer.sendTo(server.endpoint(), big);
    ASSERT_TRUE(server.waitForDropped(1));
    // A bundle that does not fit is dropped too, and so takes nothing to the server's thread.
    peer.sendTo(server.endpoint(), bundleOf(TimeTag{1}, {{"/over", {}}}));
    ASSERT_TRUE(server.waitForDropped(2));
    settle(server, peer);
    // An accepted bundle would have made the server's thread take the waiting messages. Nothing
    // was dispatched, so the dropped one had no such effect.
    EXPECT_TRUE(server.messages().empty());
    EXPECT_EQ(server.dropped(),
              (std::vector<RunningServer::Dropped>{
                  {DropKind::queueFull,
                   "127.0.0.1 the handler's queue is full; 1 messages dropped in all"},
                  {DropKind::queueFull,
                   "127.0.0.1 the handler's queue is full; 2 messages dropped in all"}}));
    // Dispatches the two waiting messages, which frees their places in the queue.
    handOff.run();
    EXPECT_EQ(server.addresses(), (std::vector<std::string>{"/big", "/big"}));
    // Dispatched, they give their room back.
    peer.sendTo(server.endpoint(), big);
    peer.sendTo(server.endpoint(), message("/after"));
    settle(server, peer);
    handOff.run();
    EXPECT_EQ(server.addresses(), (std::vector<std::string>{"/big", "/big", "/big", "/after"}));
    // Still the two earlier drops: "/big" and "/after" both found room.
    EXPECT_EQ(server.dropped().size(), 2u);
  }
}

TEST(HandOff, WhatWaitsWhenTheServerStopsIsDropped) {
  HandOff handOff(ownerTakesAll);
  {
    RunningServer server;
    server.options().handOff = &handOff;
    server.start();
    UdpPeer peer;
    peer.sendTo(server.endpoint(), message("/orphan1"));
    peer.sendTo(server.endpoint(), message("/orphan2"));
    settle(server, peer);
    // The server's thread has been joined when this returns, so the run below finds the state the
    // stop left behind and races with nothing.
    EXPECT_EQ(server.stop().phase, ServerEnd::Phase::receive);
    handOff.run();
    EXPECT_TRUE(server.messages().empty());
  }
  handOff.run();  // its server and dispatcher are gone
  // Used again by another server, it carries nothing over from the first.
  RunningServer next;
  next.options().handOff = &handOff;
  next.start();
  UdpPeer peer;
  peer.sendTo(next.endpoint(), message("/fresh"));
  settle(next, peer);
  handOff.run();
  EXPECT_EQ(next.addresses(), std::vector<std::string>{"/fresh"});
}

TEST(HandOff, TimedHandlersAreToldWhenAMessageArrivedNotWhenItWasRun) {
  HandOff handOff(ownerTakesAll);
  RunningServer server;
  server.options().handOff = &handOff;
  server.start();
  UdpPeer peer;
  const auto sentAt = Clock::now();
  peer.sendTo(server.endpoint(), message("/early"));
  settle(server, peer);
  // Sets arrival and dispatch clearly apart. The sleep lasts at least 100 ms, so a time taken on
  // receipt lies more than 100 ms before runAt, and one taken in run() does not.
  std::this_thread::sleep_for(100ms);
  const auto runAt = Clock::now();
  handOff.run();
  ASSERT_EQ(server.messages().size(), 1u);
  const RunningServer::Received early = server.messages()[0];
  EXPECT_GE(early.arrived, sentAt);
  EXPECT_LT(early.arrived, runAt - 100ms);

  // A bundle that waited for its time tag arrives when that comes, not when it was received.
  const auto bundleSentAt = Clock::now();
  peer.sendTo(server.endpoint(),
              bundleOf(timeTagFromTime(std::chrono::system_clock::now() + 300ms), {{"/due", {}}}));
  // No run() here: a bundle is delivered by the server's thread once it is due.
  ASSERT_TRUE(server.waitForMessages(2));
  const RunningServer::Received due = server.messages()[1];
  EXPECT_EQ(due.message.address, "/due");
  // Due after 300 ms; the bound of 250 ms leaves slack between the two clocks and still rules out
  // the time of receipt.
  EXPECT_GE(due.arrived - bundleSentAt, 250ms);
  EXPECT_LE(due.arrived, due.at);
}

TEST(Dispatch, TimedAndPlainHandlersByAddressAndCatchAll) {
  Dispatcher dispatcher;
  std::vector<std::string> calls;
  std::vector<Clock::time_point> times;
  dispatcher.addMsgHandler(
      "/timed", Dispatcher::TimedHandler([&](const Message& message, Clock::time_point arrived) {
        calls.push_back("timed " + message.address);
        times.push_back(arrived);
      }));
  dispatcher.addMsgHandler("/plain", Dispatcher::Handler([&](const Message& message) {
                             calls.push_back("plain " + message.address);
                           }));
  dispatcher.addMsgHandler(
      "*", Dispatcher::TimedHandler([&](const Message& message, Clock::time_point arrived) {
        calls.push_back("all " + message.address);
        times.push_back(arrived);
      }));
  // Five seconds back, so a passed-in time cannot be confused with one read during the test.
  const Clock::time_point then = Clock::now() - 5s;
  dispatcher.dispatch(Message{"/timed", {}}, then);
  dispatcher.dispatch(Message{"/plain", {}}, then);
  const auto before = Clock::now();
  dispatcher.dispatch(Message{"/timed", {}});  // as arrived now
  const auto after = Clock::now();
  // A message reaches the handler for its address first and then the catch-all; neither replaces
  // the other.
  EXPECT_EQ(calls, (std::vector<std::string>{"timed /timed", "all /timed", "plain /plain",
                                             "all /plain", "timed /timed", "all /timed"}));
  // Plain handlers record no time: the dispatches give 2, 1 and 2 entries. The first three carry
  // the passed-in time, the last two a clock reading made during the call.
  ASSERT_EQ(times.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(times[i], then) << i;
  for (int i = 3; i < 5; ++i) {
    EXPECT_GE(times[i], before) << i;
    EXPECT_LE(times[i], after) << i;
  }
}

TEST(Server, BindsEveryFormOfReceiveAddress) {
  struct Form {
    std::string bindHost;  // as written in the address
    std::string sendTo;
  };
  for (const Form& form : std::vector<Form>{{"127.0.0.1", "127.0.0.1"},
                                            {"[::1]", "::1"},
                                            {"localhost", "127.0.0.1"},
                                            {"", "127.0.0.1"},
                                            {"0.0.0.0", "127.0.0.1"},
                                            {"0.0.0.0", "::1"}}) {
    SCOPED_TRACE(form.bindHost + " to " + form.sendTo);
    // The destination comes first and the bound form second, the reverse of their order in Form.
    RunningServer server(form.sendTo, form.bindHost);
    server.start();
    UdpPeer peer(form.sendTo);
    peer.sendTo(server.endpoint(), encodeMessage(Message{"/hello", {}}));
    EXPECT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.stop().phase, ServerEnd::Phase::receive);
  }
}

TEST(Server, BindFailuresEndItAtOnce) {
  // Keeps its socket open for the whole test, so that binding the same port has to fail.
  UdpPeer occupant("127.0.0.1");
  const std::string held = std::to_string(occupant.local().port());
  const std::string port = std::to_string(testing_support::freeUdpPort());
  // In turn: a port in use, a port above 65535, an IPv6 host without brackets, no port at all, and
  // a bracket left open.
  for (const std::string& address : std::vector<std::string>{
           "127.0.0.1:" + held, "127.0.0.1:70000", "::1:" + port, "127.0.0.1", "[::1:" + port}) {
    Dispatcher dispatcher;
    // Called on the test's own thread with no stop token, so that it returns at all is part of the
    // check.
    const ServerEnd end =
        listenAndServe(ServerOptions{.address = address, .dispatcher = &dispatcher});
    EXPECT_EQ(end.phase, ServerEnd::Phase::bind) << address;
    EXPECT_TRUE(end.error) << address;
  }
}

TEST(TransientErrors, PauseDoublesFromFiveMillisecondsToOneSecond) {
  // The n-th pause is 5 ms times 2 to the power n - 1: the eighth is 640 ms, and the ninth would
  // be 1280 ms but is held at 1 s.
  const std::vector<std::chrono::milliseconds> expected = {5ms,   10ms,  20ms,  40ms, 80ms,
                                                           160ms, 320ms, 640ms, 1s,   1s};
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    EXPECT_EQ(transientErrorPause(static_cast<int>(n)), expected[n - 1]) << n;
  }
  // A very long run of errors must stay at the cap; doubling without a bound would overflow long
  // before this count.
  EXPECT_EQ(transientErrorPause(1000000), 1s);
}

TEST(TransientErrors, OnlyTheRetryableKinds) {
  // Interruptions, timeouts and a shortage of file descriptors can pass, so receiving is worth
  // another try.
  for (int code : {EINTR, EMFILE, ENFILE, EAGAIN, EWOULDBLOCK, ETIMEDOUT}) {
    EXPECT_TRUE(isTransientReceiveError({code, std::system_category()})) << code;
  }
  // EBADF and ENOTSOCK mean the socket itself is unusable, so trying again could not help.
  for (int code : {EBADF, ENOTSOCK, ECONNREFUSED, ENOMEM}) {
    EXPECT_FALSE(isTransientReceiveError({code, std::system_category()})) << code;
  }
  // As asio reports them.
  EXPECT_TRUE(
      isTransientReceiveError(boost::system::error_code(EINTR, boost::system::system_category())));
  // Asio reports this code when a pending operation is cancelled, for instance by closing the
  // socket; retrying would keep a loop alive that is meant to end.
  EXPECT_FALSE(
      isTransientReceiveError(boost::system::error_code(boost::asio::error::operation_aborted)));
}

}  // namespace
}  // namespace osc
