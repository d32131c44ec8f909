/*
 * Plays the broker's side of MQTT with blocking sockets: one thread accepts connections, and each
 * connection gets a thread that answers CONNECT as the script says and then reads packets until
 * the connection ends. What these threads see goes into one Seen record a connection, changed
 * under mutex_ and announced through changed_, on which waitFor sleeps. A connection has the same
 * index in seen_ and sockets_, and the script's callbacks get that number. Sockets stay in
 * sockets_ after their connection ends, so the threads' references remain valid until the
 * destructor has joined them.
 */
#include "support/fake_broker.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct RawPacket {
  std::uint8_t header = 0;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> received;  // the whole packet, as it came
};

// Blocking read of one packet; nullopt once the connection ends or the framing is bad.
std::optional<RawPacket> readPacket(tcp::socket& socket) {
  RawPacket packet;
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(&packet.header, 1), ec);
  if (ec) return std::nullopt;
  packet.received.push_back(packet.header);
  std::size_t length = 0;
  std::size_t multiplier = 1;
  // Seven bits a byte, lowest group first, with the high bit set while more follow: 0xC1 0x02 is
  // 65 + 2 * 128 = 321. A fifth length byte counts as bad framing.
  for (int i = 0;; ++i) {
    std::uint8_t digit = 0;
    asio::read(socket, asio::buffer(&digit, 1), ec);
    if (ec || i == 4) return std::nullopt;
    packet.received.push_back(digit);
    length += (digit & 0x7F) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  packet.body.resize(length);
  asio::read(socket, asio::buffer(packet.body), ec);
  if (ec) return std::nullopt;
  packet.received.insert(packet.received.end(), packet.body.begin(), packet.body.end());
  return packet;
}

}  // namespace

FakeBroker::FakeBroker(Script script)
    : script_(std::move(script)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Accepted connections inherit the listener's buffer size.
  if (script_.receiveBuffer > 0)
    acceptor_.set_option(asio::socket_base::receive_buffer_size(script_.receiveBuffer));
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeBroker::~FakeBroker() {
  {
    std::lock_guard lock(mutex_);
    // acceptLoop tests this flag under the same lock: a connection is either in sockets_ before
    // dropAll walks it or is discarded unserved.
    stopping_ = true;
  }
  changed_.notify_all();
  // shutdown() wakes the blocking calls; closing the descriptors under them would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  dropAll();
  // Joined first, because acceptLoop appends to threads_; after this the vector no longer changes.
  acceptThread_.join();
  for (auto& thread : threads_) thread.join();
}

void FakeBroker::acceptLoop() {
  for (;;) {
    auto socket = std::make_unique<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    std::lock_guard lock(mutex_);
    if (ec || stopping_) return;
    const int index = static_cast<int>(seen_.size());
    seen_.push_back(Seen{.opened = SteadyClock::now()});
    // The unique_ptr keeps the socket at one address while sockets_ grows. Elements of seen_ do
    // move, so the thread gets an index for those.
    tcp::socket& ref = *socket;
    sockets_.push_back(std::move(socket));
    threads_.emplace_back([this, index, &ref] { serve(index, ref); });
  }
}

void FakeBroker::serve(int index, tcp::socket& socket) {
  // `change` runs with mutex_ held, so it must not call stopping(), seen() or send, which lock it
  // too.
  auto record = [&](auto&& change) {
    {
      std::lock_guard lock(mutex_);
      change(seen_[index]);
    }
    changed_.notify_all();
  };
  auto finish = [&] {
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    record([](Seen& s) { s.closed = SteadyClock::now(); });
  };

  auto connect = readPacket(socket);
  if (!connect || connect->header != 0x10 || connect->body.size() < 3) return finish();
  // The level follows the protocol name, whose length is the first two bytes.
  const std::size_t nameLength = (connect->body[0] << 8) | connect->body[1];
  // The name "MQTT" has length 4, so its level is body[6]; a name that runs past the body gives
  // level 0.
  const int level = nameLength + 2 < connect->body.size() ? connect->body[nameLength + 2] : 0;
  record([&](Seen& s) {
    s.level = level;
    s.connect = connect->received;
  });
  // The script's thread and this one both write: one packet at a time.
  std::mutex writeMutex;
  const Send send = [&](std::span<const std::uint8_t> bytes) {
    if (stopping()) return false;
    std::lock_guard lock(writeMutex);
    boost::system::error_code error;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
  };
  std::uint8_t code = 0;
  std::vector<std::uint8_t> reply;
  if (script_.connectReply) reply = script_.connectReply(index);
  if (reply.empty()) {
    code = script_.connackCode(index, level);
    reply = {0x20, 0x02, 0x00, code};
  }
  if (!send(reply) || code != 0) return finish();
  std::thread unasked;
  if (script_.unasked) unasked = std::thread([&] { script_.unasked(index, send); });
  // Joins the script's thread on the way out of serve: that thread uses locals of this call, and
  // destroying a joinable std::thread would end the process. finish() has shut the socket down by
  // then, so a script still sending gets false.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{unasked};

  if (!script_.readAfterConnack) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || seen_[index].closed.has_value(); });
    // finish() locks mutex_ itself, so still holding it here would deadlock.
    lock.unlock();
    return finish();
  }
  while (auto packet = readPacket(socket)) {
    if (packet->header == 0xC0) {
      record([](Seen& s) { s.pingreqs.push_back(SteadyClock::now()); });
      if (script_.answerPings) {
        const std::uint8_t pingresp[] = {0xD0, 0x00};
        send(pingresp);
      }
    } else if ((packet->header >> 4) == 3) {
      const auto& body = packet->body;
      const std::size_t length = body.size() >= 2 ? (body[0] << 8 | body[1]) : 0;
      const std::size_t topicEnd = std::min(2 + length, body.size());
      const std::string topic(body.begin() + std::min<std::size_t>(2, body.size()),
                              body.begin() + topicEnd);
      const bool atQos1 = (packet->header & 0x06) == 0x02;
      // With body 00 03 a / b 00 07 h i at QoS 1, topicEnd is 5 and the payload starts at 7, past
      // the packet identifier. The min calls keep a truncated packet's offsets within the body.
      const std::size_t payloadAt = std::min(topicEnd + (atQos1 ? 2 : 0), body.size());
      record([&](Seen& s) {
        ++s.publishes;
        s.publishedTopics.push_back(topic);
        s.publishHeaders.push_back(packet->header);
        s.publishedPayloads.emplace_back(body.begin() + payloadAt, body.end());
      });
      // payloadAt falls short of topicEnd + 2 when the identifier is cut off, which leaves nothing
      // to acknowledge. The PUBLISH is recorded before its PUBACK goes out, so once the client has
      // the PUBACK, seen() shows the message.
      if (atQos1 && payloadAt >= topicEnd + 2 && script_.acknowledge &&
          script_.acknowledge(index)) {
        const std::uint8_t puback[] = {0x40, 0x02, body[topicEnd], body[topicEnd + 1]};
        send(puback);
      }
    } else if (packet->header == 0x82 && packet->body.size() >= 2) {
      // Packet identifier, then topics each with its length and a QoS byte.
      const auto& body = packet->body;
      std::vector<std::string> topics;
      for (std::size_t at = 2; at + 2 <= body.size();) {
        const std::size_t length = body[at] << 8 | body[at + 1];
        if (at + 2 + length + 1 > body.size()) break;
        topics.emplace_back(body.begin() + at + 2, body.begin() + at + 2 + length);
        at += 2 + length + 1;
      }
      record(
          [&](Seen& s) { s.subscribed.insert(s.subscribed.end(), topics.begin(), topics.end()); });
      if (script_.subackCode) {
        std::vector<std::uint8_t> suback = {0x90, static_cast<std::uint8_t>(2 + topics.size()),
                                            body[0], body[1]};
        suback.insert(suback.end(), topics.size(), *script_.subackCode);
        send(suback);
      }
    }
  }
  finish();
}

bool FakeBroker::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::vector<Seen> FakeBroker::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool FakeBroker::waitFor(const std::function<bool(const std::vector<Seen>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held: it must look at its argument and not call the broker's
  // locking methods.
  return changed_.wait_for(lock, timeout, [&] { return predicate(seen_); });
}

// Leaves the acceptor alone, so unless the broker is stopping a client can reconnect at once,
// under the next index.
void FakeBroker::dropAll() {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      ::shutdown(sockets_[i]->native_handle(), SHUT_RDWR);
      // A connection that no longer reads learns of it here rather than from its socket.
      if (!script_.readAfterConnack && !seen_[i].closed) seen_[i].closed = SteadyClock::now();
    }
  }
  changed_.notify_all();
}

}  // namespace testing_support
