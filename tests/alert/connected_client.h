// A broker client on a loop that the test runs, connected to a fresh broker, with the lines it
// prints collected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "alert/alert.h"
#include "support/mosquitto.h"
#include "support/run_loop.h"

class ConnectedClient : public testing::Test {
 protected:
  explicit ConnectedClient(std::string clientID) : clientID_(std::move(clientID)) {}

  void SetUp() override {
    mqtt::Options options;
    options.server = "tcp://127.0.0.1:" + std::to_string(broker.port());
    options.clientID = clientID_;
    options.connectRetryInterval = std::chrono::seconds(1);
    client = std::make_unique<mqtt::Session>(io.get_executor(), std::move(options));
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(runUntil([&] { return client->status() == mqtt::Status::connected; }));
  }

  // Runs the loop until `done` holds; false after `timeout`.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testing_support::runUntil(io, done, timeout);
  }

  testing_support::Mosquitto broker;
  boost::asio::io_context io;
  std::unique_ptr<mqtt::Session> client;
  std::vector<std::string> printed;
  const base::LineSink print = [this](std::string_view line) { printed.emplace_back(line); };

 private:
  std::string clientID_;
};
