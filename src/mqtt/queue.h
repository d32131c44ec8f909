// What waits for the writer of one connection: bounded in packets and bytes, and what gives
// way when it is full. The one place that holds the queue's policy. Internal to the mqtt
// library.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"

namespace mqtt::detail {

// A packet waiting for the writer.
struct Outgoing {
  Bytes bytes;
  std::function<void(std::error_code)> done;  // none for a control packet
  // Every packet's is its hand-over time plus the same hand-off time-out, so the queue is in
  // deadline order and its front is the only one to look at.
  base::Clock::time_point handoffDeadline;
  Importance importance = Importance::essential;
  std::string topic;     // a publish's, for one of Importance::latest to stand in for
  bool control = false;  // PINGREQ or SUBSCRIBE: the session's own, never given up
  bool ping = false;
  // A QoS 1 publish's packet identifier: once written, its PUBACK is due. 0 for any other.
  std::uint16_t acknowledgedBy = 0;
};

class OutgoingQueue {
 public:
  struct Limits {
    std::size_t packets;
    std::size_t bytes;
  };
  explicit OutgoingQueue(Limits limits) : limits_(limits) {}

  // Called with each publish that gives way and the reason: errc::superseded for one that a
  // newer publish on its topic stands in for, errc::queue_full for one that had no room.
  using GiveUp = std::function<void(Outgoing&, std::error_code)>;

  // A control packet always goes in: the session sends one SUBSCRIBE per connection and at
  // most one PINGREQ at a time.
  void pushControl(Outgoing item);
  // A publish of Importance::latest first replaces the one still waiting on its topic. Then,
  // while it does not fit, the oldest waiting publish of a lower importance gives way,
  // expendable ones before latest ones; an essential one never does. A publish that still
  // does not fit is refused. A packet larger than the byte bound fits only an empty queue.
  void push(Outgoing item, const GiveUp& giveUp);

  bool empty() const { return items_.empty(); }
  const Outgoing& front() const { return items_.front(); }
  Outgoing popFront();
  // Takes every packet at the front whose hand-off deadline has passed.
  std::deque<Outgoing> takeExpired(base::Clock::time_point now);
  std::deque<Outgoing> takeAll();

  std::size_t packets() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  bool fits(const Outgoing& item) const;
  Outgoing take(std::deque<Outgoing>::iterator at);

  Limits limits_;
  std::deque<Outgoing> items_;
  std::size_t bytes_ = 0;
};

}  // namespace mqtt::detail
