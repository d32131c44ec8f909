/*
 * Keeps waiting packets in order of arrival, with a running byte total beside them. Additions
 * raise the total, and single removals go through one helper that lowers it. A publish makes its
 * room first, then joins the back or is refused.
 */
#include "mqtt/queue.h"

#include <algorithm>
#include <utility>

#include "mqtt/errors.h"

namespace mqtt::detail {

void OutgoingQueue::pushControl(Outgoing item) {
  item.control = true;
  bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
}

bool OutgoingQueue::fits(const Outgoing& item) const {
  if (items_.empty()) return true;
  // Both bounds are inclusive: with 90 bytes waiting and a byte bound of 100, 10 more fit and 11
  // do not.
  return items_.size() + 1 <= limits_.packets && bytes_ + item.bytes.size() <= limits_.bytes;
}

Outgoing OutgoingQueue::take(std::deque<Outgoing>::iterator at) {
  // Must precede the move, after which the size can no longer be relied on.
  bytes_ -= at->bytes.size();
  Outgoing item = std::move(*at);
  items_.erase(at);
  return item;
}

void OutgoingQueue::push(Outgoing item, const GiveUp& giveUp) {
  if (item.importance == Importance::latest) {
    const auto older = std::find_if(items_.begin(), items_.end(), [&](const Outgoing& waiting) {
      return !waiting.control && waiting.importance == Importance::latest &&
             waiting.topic == item.topic;
    });
    if (older != items_.end()) {
      Outgoing replaced = take(older);
      giveUp(replaced, errc::superseded);
    }
  }
  for (const Importance lower : {Importance::expendable, Importance::latest}) {
    // An expendable item displaces nothing here, a latest one only expendable ones, an essential
    // one both.
    if (lower >= item.importance) break;
    while (!fits(item)) {
      const auto victim = std::find_if(items_.begin(), items_.end(), [&](const Outgoing& w) {
        return !w.control && w.importance == lower;
      });
      if (victim == items_.end()) break;
      Outgoing dropped = take(victim);
      giveUp(dropped, errc::queue_full);
    }
  }
  if (!fits(item)) return giveUp(item, errc::queue_full);
  bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
}

Outgoing OutgoingQueue::popFront() {
  return take(items_.begin());
}

std::deque<Outgoing> OutgoingQueue::takeExpired(base::Clock::time_point now) {
  std::deque<Outgoing> expired;
  while (!items_.empty() && items_.front().handoffDeadline <= now) expired.push_back(popFront());
  return expired;
}

std::deque<Outgoing> OutgoingQueue::takeAll() {
  // Reset by hand, since emptying the deque whole bypasses take().
  bytes_ = 0;
  return std::exchange(items_, {});
}

}  // namespace mqtt::detail
