// The bounded queue of what waits for the writer: what stands in, what gives way, and what
// never does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/errors.h"
#include "mqtt/queue.h"

namespace {

using mqtt::Importance;
using mqtt::detail::Outgoing;
using mqtt::detail::OutgoingQueue;
using TimePoint = base::Clock::time_point;

// A publish of `size` bytes, named by `name` so that what gave way can be told.
Outgoing item(std::string name, Importance importance, std::size_t size = 10,
              std::string topic = "") {
  Outgoing out;
  out.bytes.assign(size, 0);
  out.importance = importance;
  out.topic = topic.empty() ? name : topic;
  out.done = [name](std::error_code) {};
  out.handoffDeadline = TimePoint{} + std::chrono::seconds(name.size());
  return out;
}

struct Recorder {
  std::vector<std::string> gaveWay;  // "topic reason"
  OutgoingQueue::GiveUp giveUp() {
    return [this](Outgoing& o, std::error_code why) {
      gaveWay.push_back(o.topic + " " + (why == mqtt::errc::superseded ? "superseded" : "full"));
    };
  }
};

std::vector<std::string> topics(OutgoingQueue& queue) {
  std::vector<std::string> out;
  while (!queue.empty()) out.push_back(queue.popFront().topic);
  return out;
}

TEST(OutgoingQueue, WhatGivesWayWhenFull) {
  const Importance E = Importance::essential, L = Importance::latest, X = Importance::expendable;
  struct Case {
    const char* name;
    std::vector<Outgoing> before;  // pushed into a queue of 3 packets and 100 bytes
    Outgoing pushed;
    std::vector<std::string> gaveWay, left;
  };
  std::vector<Case> cases;
  cases.push_back({"room: nothing gives way", {item("a", E)}, item("b", X), {}, {"a", "b"}});
  cases.push_back({"a newer status stands in for the waiting one, at the back",
                   {item("s1", L, 10, "status"), item("a", E)},
                   item("s2", L, 10, "status"),
                   {"status superseded"},
                   {"a", "status"}});
  cases.push_back({"an essential one pushes out the oldest expendable first",
                   {item("s", L), item("t1", X), item("t2", X)},
                   item("a", E),
                   {"t1 full"},
                   {"s", "t2", "a"}});
  cases.push_back({"then the oldest latest one",
                   {item("s", L), item("c", L), item("a1", E)},
                   item("a2", E),
                   {"s full"},
                   {"c", "a1", "a2"}});
  cases.push_back({"essential ones never give way: the newest is refused",
                   {item("a1", E), item("a2", E), item("a3", E)},
                   item("a4", E),
                   {"a4 full"},
                   {"a1", "a2", "a3"}});
  cases.push_back({"a latest one pushes out only expendable ones",
                   {item("c", L), item("a", E), item("t", X)},
                   item("s", L),
                   {"t full"},
                   {"c", "a", "s"}});
  cases.push_back({"an expendable one never pushes anything out",
                   {item("t1", X), item("s", L), item("a", E)},
                   item("t2", X),
                   {"t2 full"},
                   {"t1", "s", "a"}});
  cases.push_back({"bytes bound as packets do",
                   {item("c", L, 60), item("a1", E, 30)},
                   item("a2", E, 30),
                   {"c full"},
                   {"a1", "a2"}});
  cases.push_back({"a packet above the byte bound fits only an empty queue",
                   {},
                   item("big", E, 500),
                   {},
                   {"big"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue queue({.packets = 3, .bytes = 100});
    Recorder recorder;
    for (Outgoing& o : c.before) queue.push(std::move(o), recorder.giveUp());
    ASSERT_TRUE(recorder.gaveWay.empty());
    queue.push(std::move(c.pushed), recorder.giveUp());
    EXPECT_EQ(recorder.gaveWay, c.gaveWay);
    EXPECT_LE(queue.packets(), 3u);
    EXPECT_EQ(topics(queue), c.left);
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

// Control packets always go in and never give way; the byte count follows every move.
TEST(OutgoingQueue, ControlPacketsAndTheCounts) {
  OutgoingQueue queue({.packets = 2, .bytes = 100});
  Recorder recorder;
  queue.push(item("a1", Importance::essential, 40), recorder.giveUp());
  queue.push(item("a2", Importance::essential, 40), recorder.giveUp());
  Outgoing ping = item("ping", Importance::essential, 2);
  queue.pushControl(std::move(ping));
  EXPECT_EQ(queue.packets(), 3u);
  EXPECT_EQ(queue.bytes(), 82u);
  queue.push(item("t", Importance::expendable, 1), recorder.giveUp());
  EXPECT_EQ(recorder.gaveWay, std::vector<std::string>{"t full"});
  EXPECT_EQ(queue.popFront().topic, "a1");
  EXPECT_EQ(queue.bytes(), 42u);
  // Expiry takes the front while it is due, and stops at the first that is not.
  const auto expired = queue.takeExpired(TimePoint{} + std::chrono::seconds(2));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired.front().topic, "a2");
  EXPECT_EQ(queue.packets(), 1u);
  EXPECT_TRUE(queue.front().control);
  EXPECT_EQ(queue.takeAll().size(), 1u);
  EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
