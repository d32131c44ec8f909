// One client on an io_context that the test thread runs, and ways to run it until something
// holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mqtt/session.h"
#include "support/run_loop.h"

namespace testing_support {

// What became of one publish: nothing yet, or its outcome.
using Outcome = std::shared_ptr<std::optional<std::error_code>>;

// The client of a test, started on its own io_context; destroyed before the context.
struct Session {
  explicit Session(mqtt::Options options) : client(io.get_executor(), std::move(options)) {}

  // Starts the client and runs until it is connected.
  bool connect(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (!client.start()) return false;
    return connected(timeout);
  }
  bool connected(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return runUntil(
        io, [&] { return client.status() == mqtt::Status::connected; }, timeout);
  }

  // Hands a publish over; its outcome arrives as the loop runs.
  // Expendable unless asked: nothing waits for a reconnection, and nothing stands in for it.
  Outcome publish(std::string_view topic, std::string_view payload, bool retain = false,
                  mqtt::Importance importance = mqtt::Importance::expendable) {
    auto outcome = std::make_shared<std::optional<std::error_code>>();
    client.publish(topic, payload, retain, importance, [outcome](std::error_code ec) {
      if (outcome->has_value()) throw std::logic_error("a publish completed twice");
      *outcome = ec;
    });
    return outcome;
  }
  // Publishes and runs until the outcome is known; nullopt on time-out.
  std::optional<std::error_code> publishAndWait(
      std::string_view topic, std::string_view payload, bool retain = false,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto outcome = publish(topic, payload, retain);
    runUntil(
        io, [&] { return outcome->has_value(); }, timeout);
    return *outcome;
  }

  boost::asio::io_context io;
  mqtt::Session client;
};

}  // namespace testing_support
