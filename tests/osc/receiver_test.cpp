#include "osc/receiver.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "osc/address.h"
#include "osc/codec.h"
#include "osc/held.h"
#include "osc/timetag.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "support/udp_socket.h"

namespace osc {
namespace {

using namespace std::chrono_literals;
using testing_support::UdpSocket;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

struct Dropped {
  DropKind kind;
  std::string text;
  bool operator==(const Dropped&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Dropped& dropped) {
  return out << static_cast<int>(dropped.kind) << " " << dropped.text;
}

// A receiver on an io_context that the test runs on its own thread, recording what it is told.
class LiveReceiver {
 public:
  struct Received {
    Message message;
    Clock::time_point at;
  };

  LiveReceiver() {
    options.onMessage = [this](const Message& message) {
      received.push_back({message, Clock::now()});
      if (afterMessage) afterMessage(message);
    };
    options.onMalformed = [this](const udp::endpoint& from, const std::string& reason) {
      malformed.push_back(from.address().to_string() + " " + reason);
    };
    options.onDropped = [this](const udp::endpoint& from, DropKind kind,
                               const std::string& reason) {
      dropped.push_back({kind, from.address().to_string() + " " + reason});
    };
  }

  // Binds (port 0: one of the system's choice) and starts receiving.
  void start(const std::string& address = "127.0.0.1:0") {
    receiver.emplace(io.get_executor(), options, *clock);
    ASSERT_TRUE(receiver->bind(address)) << address;
    receiver->start([this](std::error_code error) { ended.push_back(error); });
  }

  udp::endpoint endpoint(const std::string& host = "127.0.0.1") const {
    return {boost::asio::ip::make_address(host), receiver->localEndpoint().port()};
  }

  // Runs the loop until `done` holds; false on time-out.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return testing_support::runUntil(io, done, timeout);
  }
  bool runUntilMessages(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    return runUntil([&] { return received.size() >= count; }, timeout);
  }
  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }
  // Once the loop has read everything sent before: it reports the empty datagram sent last.
  void settle(UdpSocket& peer) {
    const std::size_t reported = malformed.size();
    peer.sendTo(endpoint(), {});
    ASSERT_TRUE(runUntil([&] { return malformed.size() > reported; }));
    malformed.pop_back();
  }

  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const Received& r : received) out.push_back(r.message.address);
    return out;
  }

  ReceiverOptions options;
  base::Clock* clock = &base::steadyClock();
  std::function<void(const Message&)> afterMessage;
  boost::asio::io_context io;
  std::optional<Receiver> receiver;
  std::vector<Received> received;
  std::vector<std::string> malformed;
  std::vector<Dropped> dropped;
  std::vector<std::error_code> ended;
};

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes message(const std::string& address) {
  return encodeMessage(Message{address, {}});
}

Bytes bundleOf(TimeTag tag, std::vector<Message> messages, std::vector<Bundle> bundles = {}) {
  return encodeBundle(Bundle{tag, std::move(messages), std::move(bundles)});
}

TimeTag in(std::chrono::nanoseconds ahead) {
  return timeTagFromTime(std::chrono::system_clock::now() + ahead);
}

TEST(Receiver, DecodesWhatAnIndependentSenderSends) {
  LiveReceiver live;
  live.start();
  testing_support::Process oscsend({"oscsend", "127.0.0.1", std::to_string(live.endpoint().port()),
                                    "/cards/wlive/1/$stat/sdfree", "sifhdTFN", "REC", "-42",
                                    "600000.5", "9000000000", "0.25"});
  ASSERT_EQ(oscsend.waitExit(5s), 0) << oscsend.err();
  ASSERT_TRUE(live.runUntilMessages(1));
  EXPECT_EQ(live.received[0].message,
            (Message{"/cards/wlive/1/$stat/sdfree",
                     {std::string("REC"), std::int32_t{-42}, 600000.5f, std::int64_t{9000000000},
                      0.25, true, false, Nil{}}}));
  EXPECT_TRUE(live.ended.empty());
}

TEST(Receiver, BundlesWaitForTheirOwnTimeTags) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  // The inner bundle stands first in the datagram, yet is delivered after the outer messages.
  const Bytes inner = bundleOf(TimeTag{1}, {Message{"/now/inner", {}}});
  Bytes immediate = bundleOf(TimeTag{1}, {});
  for (const Bytes& part : {be32(inner.size()), inner}) {
    immediate.insert(immediate.end(), part.begin(), part.end());
  }
  for (const char* address : {"/now/1", "/now/2"}) {
    const Bytes m = message(address);
    for (const Bytes& part : {be32(m.size()), m})
      immediate.insert(immediate.end(), part.begin(), part.end());
  }
  const auto laterDue = 1s;
  const auto sentAt = Clock::now();
  peer.sendTo(live.endpoint(), bundleOf(in(laterDue), {Message{"/later/1", {}}},
                                        {Bundle{TimeTag{1}, {Message{"/later/2", {}}}, {}}}));
  peer.sendTo(live.endpoint(), immediate);
  peer.sendTo(live.endpoint(), message("/between"));

  ASSERT_TRUE(live.runUntilMessages(4));
  EXPECT_EQ(live.addresses(),
            (std::vector<std::string>{"/now/1", "/now/2", "/now/inner", "/between"}));
  // Not held for the time tag that the first datagram waits for.
  EXPECT_LT(live.received[3].at - sentAt, laterDue);
  ASSERT_TRUE(live.runUntilMessages(6));
  EXPECT_EQ(live.received[4].message.address, "/later/1");
  EXPECT_EQ(live.received[5].message.address, "/later/2");
  EXPECT_GE(live.received[4].at - sentAt, 900ms);
}

// Time spent on a datagram's messages that are due now (here a handler that takes 150 ms) does
// not move the due time of what waits in it: bundles keep the order of their time tags.
TEST(Receiver, ASlowHandlerDoesNotDelayWhatWaitsInTheSameDatagram) {
  LiveReceiver live;
  live.afterMessage = [](const Message& m) {
    if (m.address == "/slow") std::this_thread::sleep_for(150ms);
  };
  live.start();
  UdpSocket peer;
  const Bytes first = bundleOf(TimeTag{1}, {Message{"/slow", {}}},
                               {Bundle{in(300ms), {Message{"/first", {}}}, {}}});
  const Bytes second = bundleOf(in(350ms), {Message{"/second", {}}});
  peer.sendTo(live.endpoint(), first);
  peer.sendTo(live.endpoint(), second);
  ASSERT_TRUE(live.runUntilMessages(3));
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/slow", "/first", "/second"}));
}

TEST(Receiver, NestedBundlesAreDueAtTheLaterTimeTag) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  const auto firstDue = 300ms;  // the earliest time tag that any message waits for
  const auto sentAt = Clock::now();
  // Outer ahead, inner "immediately": the inner waits for the outer.
  peer.sendTo(live.endpoint(), bundleOf(in(600ms), {{"/outer600", {}}},
                                        {Bundle{TimeTag{1}, {{"/inner1", {}}}, {}}}));
  // Outer immediate, inner ahead: only the inner waits.
  peer.sendTo(live.endpoint(), bundleOf(TimeTag{1}, {{"/outer1", {}}},
                                        {Bundle{in(firstDue), {{"/inner300", {}}}, {}}}));
  // Inner earlier than its outer: the outer's time holds; its messages come first.
  peer.sendTo(live.endpoint(), bundleOf(in(900ms), {{"/outer900", {}}},
                                        {Bundle{in(100ms), {{"/inner100", {}}}, {}}}));
  ASSERT_TRUE(live.runUntilMessages(6));
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/outer1", "/inner300", "/outer600",
                                                        "/inner1", "/outer900", "/inner100"}));
  const auto after = [&](std::size_t n) { return live.received[n].at - sentAt; };
  EXPECT_LT(after(0), firstDue);  // not held for any time tag
  EXPECT_GE(after(1), 250ms);
  EXPECT_GE(after(3), 550ms);
  EXPECT_GE(after(5), 850ms);
}

TEST(Receiver, MalformedDatagramsAreReportedAndReceivingGoesOn) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  peer.sendTo(live.endpoint(), {});
  peer.sendTo(live.endpoint(), {'/', 'a', 0, 0});
  peer.sendTo(live.endpoint(), {'h', 'e', 'l', 'l', 'o'});  // no packet at all: silent
  peer.sendTo(live.endpoint(), {'/', 'a', 0, 0, ',', 'c', 0, 0, 0, 0, 0, 'x'});
  peer.sendTo(live.endpoint(), encodeMessage(Message{"/after", {std::int32_t{1}}}));
  ASSERT_TRUE(live.runUntilMessages(1));
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/after"});
  EXPECT_EQ(live.malformed, (std::vector<std::string>{"127.0.0.1 empty datagram",
                                                      "127.0.0.1 message has no type-tag string",
                                                      "127.0.0.1 type tag 'c' is not supported"}));
}

TEST(Receiver, RefusedSendersAreDroppedBeforeDecoding) {
  LiveReceiver live;
  std::vector<std::string> asked;
  live.options.acceptSender = [&](const udp::endpoint& from) {
    asked.push_back(from.address().to_string());
    return from.address().to_string() == "127.0.0.1";
  };
  live.start();
  UdpSocket stranger("127.0.0.2");
  UdpSocket console("127.0.0.1");
  stranger.sendTo(live.endpoint(), message("/cards/wlive/1/$stat/state"));
  stranger.sendTo(live.endpoint(), {});
  stranger.sendTo(live.endpoint(), bundleOf(in(100s), {{"/far", {}}}));
  console.sendTo(live.endpoint(), message("/from/console"));
  ASSERT_TRUE(live.runUntilMessages(1));
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/from/console"});
  EXPECT_TRUE(live.malformed.empty());
  EXPECT_TRUE(live.dropped.empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.1"}));
}

// The loop reads datagrams in turns; within and across turns, what arrives is delivered in
// arrival order, bundles due now included.
TEST(Receiver, ArrivalOrderHoldsWithBundlesAmongMessages) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  std::vector<std::string> expected;
  for (int round = 0; round < 40; ++round) {
    const std::string r = std::to_string(round);
    // A bundle followed by a plain answer, and a nested one between two answers: each round
    // fits in one turn or straddles two, as the kernel hands them over.
    peer.sendTo(live.endpoint(),
                bundleOf(TimeTag{1}, {{"/b" + r + "a", {}}, {"/b" + r + "b", {}}}));
    peer.sendTo(live.endpoint(), message("/m" + r + "a"));
    peer.sendTo(live.endpoint(),
                bundleOf(TimeTag{0}, {}, {Bundle{TimeTag{1}, {{"/n" + r, {}}}, {}}}));
    peer.sendTo(live.endpoint(), message("/m" + r + "b"));
    for (const std::string& a :
         {"/b" + r + "a", "/b" + r + "b", "/m" + r + "a", "/n" + r, "/m" + r + "b"}) {
      expected.push_back(a);
    }
    if (round % 10 == 9) live.settle(peer);  // within the kernel's buffer
  }
  ASSERT_TRUE(live.runUntilMessages(expected.size()));
  EXPECT_EQ(live.addresses(), expected);
}

TEST(Receiver, AStopFromAHandlerEndsTheTurnAndDropsWhatWaits) {
  LiveReceiver live;
  live.afterMessage = [&](const Message& m) {
    if (m.address == "/stop") live.receiver->stop();
  };
  live.start();
  UdpSocket peer;
  peer.sendTo(live.endpoint(), bundleOf(in(200ms), {{"/waiting", {}}}));
  peer.sendTo(live.endpoint(), message("/first"));
  peer.sendTo(live.endpoint(), bundleOf(TimeTag{1}, {{"/stop", {}}, {"/same-bundle", {}}}));
  peer.sendTo(live.endpoint(), message("/after"));
  ASSERT_TRUE(live.runUntilMessages(2));
  // Stopped, the receiver leaves the loop nothing to do: the loop stops of itself once the
  // read and the waiting bundle's timer are gone, and a timer that stayed would deliver first.
  live.io.run_for(5s);  // returns early only when the loop has run out of work
  ASSERT_TRUE(live.io.stopped());
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/first", "/stop"}));
  EXPECT_TRUE(live.ended.empty());
}

// Stopped and started again, it receives on; the stop dropped what waited. Started again
// without a stop, it keeps what waits.
TEST(Receiver, StartedAgainItReceivesOn) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  peer.sendTo(live.endpoint(), bundleOf(in(200ms), {{"/dropped-by-stop", {}}}));
  live.settle(peer);
  live.receiver->stop();
  live.receiver->start([&](std::error_code error) { live.ended.push_back(error); });
  peer.sendTo(live.endpoint(), bundleOf(in(200ms), {{"/kept", {}}}));
  peer.sendTo(live.endpoint(), message("/after-restart"));
  ASSERT_TRUE(live.runUntilMessages(1));
  live.receiver->start([&](std::error_code error) { live.ended.push_back(error); });
  peer.sendTo(live.endpoint(), message("/after-second-start"));
  ASSERT_TRUE(live.runUntilMessages(3));
  live.runFor(400ms);
  EXPECT_EQ(live.addresses(),
            (std::vector<std::string>{"/after-restart", "/after-second-start", "/kept"}));
  EXPECT_TRUE(live.ended.empty());
}

// Gone, the receiver leaves nothing behind that could still call a handler, and its address is
// free at once.
TEST(Receiver, NothingIsHandledAfterTheDestructor) {
  LiveReceiver live;
  live.start();
  UdpSocket peer;
  const udp::endpoint address = live.endpoint();
  peer.sendTo(address, bundleOf(in(100ms), {{"/waiting", {}}}));
  live.settle(peer);
  for (int i = 0; i < 200; ++i) peer.sendTo(address, message("/unread"));
  live.receiver.reset();
  Receiver successor(live.io.get_executor(), {});
  EXPECT_TRUE(successor.bind(endpointText(address)));
  live.io.run_for(5s);  // returns early only when the loop has run out of work
  ASSERT_TRUE(live.io.stopped());
  EXPECT_TRUE(live.received.empty());
  EXPECT_TRUE(live.ended.empty());
}

// Both clocks are the ones given: the wall clock for time tags (here one in 2030, which the
// real one would take for far ahead) and the steady clock for due times (here one that stands
// until the test moves it).
TEST(Receiver, ReadsTimeOnTheClocksItIsGiven) {
  const auto wallNow = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  testing_support::ManualClock steady;
  LiveReceiver live;
  live.options.wallClock = [wallNow] { return wallNow; };
  Receiver receiver(live.io.get_executor(), live.options, steady);  // fed in-process
  const udp::endpoint from(boost::asio::ip::make_address("127.0.0.1"), 2223);
  receiver.handleDatagram(bundleOf(timeTagFromTime(wallNow + 100ms), {{"/due", {}}}), from);
  receiver.handleDatagram(bundleOf(timeTagFromTime(wallNow - 1s), {{"/past", {}}}), from);
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/past"});
  live.runFor(300ms);  // the timer has fired, but the steady clock says it is not yet due
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/past"});
  steady.advance(100ms);
  ASSERT_TRUE(live.runUntilMessages(2));
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/past", "/due"}));
  EXPECT_TRUE(live.dropped.empty());
}

// What the service feeds in-process takes the socket's path: the sender filter, the
// IPv4-mapped form of an address made plain, the bounds.
TEST(Receiver, HandleDatagramTakesTheSocketsPath) {
  LiveReceiver live;
  std::vector<std::string> asked;
  live.options.acceptSender = [&](const udp::endpoint& from) {
    asked.push_back(from.address().to_string());
    return from.address().to_string() != "127.0.0.9";
  };
  live.options.maxBundleAhead = 1s;
  Receiver receiver(live.io.get_executor(), live.options);  // never bound
  const udp::endpoint mapped(boost::asio::ip::make_address("::ffff:127.0.0.1"), 2223);
  const udp::endpoint refused(boost::asio::ip::make_address("127.0.0.9"), 2223);
  const Bytes answer = message("/answer");
  const Bytes far = bundleOf(in(5s), {{"/far", {}}});
  receiver.handleDatagram(answer, mapped);
  receiver.handleDatagram(answer, refused);
  receiver.handleDatagram(far, mapped);
  receiver.handleDatagram(Bytes{}, mapped);
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/answer"});
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.9", "127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(live.dropped,
            (std::vector<Dropped>{{DropKind::bundleTooFarAhead,
                                   "127.0.0.1 bundle time tag lies more than 1s ahead"}}));
  EXPECT_EQ(live.malformed, std::vector<std::string>{"127.0.0.1 empty datagram"});
}

// A steady flood: every datagram handled sends another, so the socket never runs dry. A
// timer on the same loop still fires while it lasts.
TEST(Receiver, AFloodDoesNotStarveATimerOnTheSameLoop) {
  LiveReceiver live;
  UdpSocket peer;
  bool flooding = true;
  const auto floodEnds = Clock::now() + 10s;  // a bound in case the timer never fires
  std::size_t handled = 0;
  live.afterMessage = [&](const Message&) {
    ++handled;
    if (flooding && Clock::now() < floodEnds) {
      peer.sendTo(live.endpoint(), message("/flood"));
    } else {
      flooding = false;
    }
  };
  live.start();
  for (int i = 0; i < 64; ++i) peer.sendTo(live.endpoint(), message("/flood"));
  std::size_t firedDuringFlood = 0;
  std::size_t handledWhenFired = 0;
  boost::asio::steady_timer timer(live.io, 1s);
  timer.async_wait([&](boost::system::error_code) {
    if (flooding) ++firedDuringFlood;
    handledWhenFired = handled;
    flooding = false;
  });
  ASSERT_TRUE(live.runUntil([&] { return !flooding; }, 15s));
  EXPECT_EQ(firedDuringFlood, 1u) << handled << " datagrams handled before the flood's bound";
  EXPECT_GT(handledWhenFired, 64u);
}

Bytes bundleWithTwoWaiting() {
  // An immediate message, and two inner bundles ahead: three bundles, three messages.
  return bundleOf(TimeTag{1}, {{"/now", {}}},
                  {Bundle{in(10s), {{"/w1", {}}}, {}}, Bundle{in(10s), {{"/w2", {}}}, {}}});
}

TEST(ReceiverBounds, BundlesFurtherAheadThanTheLimitAreDropped) {
  LiveReceiver live;  // the default limit, one minute
  live.start();
  UdpSocket peer;
  peer.sendTo(live.endpoint(), bundleOf(in(30s), {{"/within", {}}}));
  peer.sendTo(live.endpoint(), bundleOf(in(90s), {{"/beyond", {}}}));
  // Inside an immediate bundle: its messages go, its far-off inner bundle is dropped, and so
  // is one that only its outer bundle's time puts too far ahead.
  peer.sendTo(live.endpoint(),
              bundleOf(TimeTag{1}, {{"/outer", {}}}, {Bundle{in(90s), {{"/inner", {}}}, {}}}));
  peer.sendTo(live.endpoint(),
              bundleOf(in(90s), {}, {Bundle{TimeTag{1}, {{"/inner-immediate", {}}}, {}}}));
  ASSERT_TRUE(live.runUntil([&] { return live.dropped.size() >= 3; }));
  live.settle(peer);
  EXPECT_EQ(live.addresses(), std::vector<std::string>{"/outer"});
  const Dropped tooFar{DropKind::bundleTooFarAhead,
                       "127.0.0.1 bundle time tag lies more than 1m0s ahead"};
  EXPECT_EQ(live.dropped, (std::vector<Dropped>{tooFar, tooFar, tooFar}));
}

TEST(ReceiverBounds, CountOfWaitingBundlesIsBoundedAndDropsAreTallied) {
  LiveReceiver live;
  live.options.maxBundlesWaiting = 3;
  live.start();
  UdpSocket peer;
  peer.sendTo(live.endpoint(), bundleWithTwoWaiting());
  peer.sendTo(live.endpoint(), bundleOf(in(10s), {{"/w3", {}}}));
  // One more would wait: the datagram is dropped whole, its immediate message with it.
  peer.sendTo(live.endpoint(), bundleWithTwoWaiting());
  peer.sendTo(live.endpoint(), bundleOf(in(10s), {{"/w4", {}}, {"/w4", {}}}));
  // What waits for nothing passes, and so does an outer bundle ahead holding only empty ones.
  peer.sendTo(live.endpoint(), bundleOf(TimeTag{1}, {{"/immediate", {}}}));
  peer.sendTo(live.endpoint(),
              bundleOf(in(10s), {}, std::vector<Bundle>(500, Bundle{TimeTag{1}, {}, {}})));
  peer.sendTo(live.endpoint(), message("/plain"));
  live.settle(peer);
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/now", "/immediate", "/plain"}));
  const std::string bound = "127.0.0.1 more than 3 bundles would wait for their time tags; ";
  EXPECT_EQ(live.dropped,
            (std::vector<Dropped>{
                {DropKind::waitingFull, bound + "3 bundles and 3 messages dropped in all"},
                {DropKind::waitingFull, bound + "4 bundles and 5 messages dropped in all"}}));
}

TEST(ReceiverBounds, BytesWaitingCountAFixedCostPerBundleBesideItsMessages) {
  const std::vector<Message> one = {Message{"/t", {}}};
  const std::size_t cost = Receiver::waitingBytes(one);
  // The node in the queue: at least its links and the list of messages beside the contents.
  EXPECT_GE(cost, heldBytes(one) + 4 * sizeof(void*) + sizeof(std::vector<Message>));
  // Large messages: decoded they hold what they carry.
  const std::vector<Message> big = {Message{"/big", {std::string(3000, 'x')}}};
  EXPECT_GE(Receiver::waitingBytes(big), 3000u);

  LiveReceiver live;
  live.options.maxBytesWaiting = 3 * cost;
  live.start();
  UdpSocket peer;
  for (const char* address : {"/a", "/b", "/c", "/d"}) {
    peer.sendTo(live.endpoint(), bundleOf(in(300ms), {{address, {}}}));
  }
  peer.sendTo(live.endpoint(), bundleWithTwoWaiting());
  peer.sendTo(live.endpoint(), bundleOf(TimeTag{1}, {{"/now", {}}}));  // waits for nothing
  live.settle(peer);
  const std::string bound = "127.0.0.1 bundles waiting for their time tags would hold more than " +
                            std::to_string(3 * cost) + " bytes; ";
  EXPECT_EQ(live.dropped,
            (std::vector<Dropped>{
                {DropKind::waitingFull, bound + "1 bundles and 1 messages dropped in all"},
                {DropKind::waitingFull, bound + "4 bundles and 4 messages dropped in all"}}));
  ASSERT_TRUE(live.runUntilMessages(4));
  EXPECT_EQ(live.addresses(), (std::vector<std::string>{"/now", "/a", "/b", "/c"}));
  // Delivered bundles give their room back.
  for (const char* address : {"/e", "/f", "/g"}) {
    peer.sendTo(live.endpoint(), bundleOf(in(100ms), {{address, {}}}));
  }
  ASSERT_TRUE(live.runUntilMessages(7));
  EXPECT_EQ(live.dropped.size(), 2u);
}

TEST(Receiver, BindsEveryFormOfReceiveAddress) {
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
    LiveReceiver live;
    live.start(form.bindHost + ":0");
    UdpSocket peer(form.sendTo);
    peer.sendTo(live.endpoint(form.sendTo), message("/hello"));
    EXPECT_TRUE(live.runUntilMessages(1));
  }
}

TEST(Receiver, BindFailuresAreReturned) {
  UdpSocket occupant("127.0.0.1");
  const std::string held = std::to_string(occupant.local().port());
  for (const std::string& address : std::vector<std::string>{
           "127.0.0.1:" + held, "127.0.0.1:70000", "::1:2224", "127.0.0.1", "[::1:2224"}) {
    boost::asio::io_context io;
    Receiver receiver(io.get_executor(), {});
    EXPECT_FALSE(receiver.bind(address)) << address;
  }
}

TEST(TransientErrors, PauseDoublesFromFiveMillisecondsToOneSecond) {
  const std::vector<std::chrono::milliseconds> expected = {5ms,   10ms,  20ms,  40ms, 80ms,
                                                           160ms, 320ms, 640ms, 1s,   1s};
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    EXPECT_EQ(transientErrorPause(static_cast<int>(n)), expected[n - 1]) << n;
  }
  EXPECT_EQ(transientErrorPause(1000000), 1s);
}

TEST(TransientErrors, OnlyTheRetryableKinds) {
  for (int code : {EINTR, EMFILE, ENFILE, EAGAIN, EWOULDBLOCK, ETIMEDOUT}) {
    EXPECT_TRUE(isTransientReceiveError({code, std::system_category()})) << code;
  }
  for (int code : {EBADF, ENOTSOCK, ECONNREFUSED, ENOMEM}) {
    EXPECT_FALSE(isTransientReceiveError({code, std::system_category()})) << code;
  }
  // As asio reports them.
  EXPECT_TRUE(
      isTransientReceiveError(boost::system::error_code(EINTR, boost::system::system_category())));
  EXPECT_FALSE(
      isTransientReceiveError(boost::system::error_code(boost::asio::error::operation_aborted)));
}

}  // namespace
}  // namespace osc
