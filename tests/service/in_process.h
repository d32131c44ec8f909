// The whole service in-process, ticked by the test instead of its timer, against a real broker
// and real datagrams from the console's address.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/notify.h"
#include "service/service.h"
#include "support/manual_clock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "support/udp_sender.h"

namespace testing_support {

inline const std::string kNotRecordingText =
    "No backup recording is running. Please check the WING immediately!";
inline const std::string kNotRecordingAlert =
    R"({"level":"error","msg":"No backup recording is running. Please check the WING immediately!","component":"audio/backuprecorder"})";

inline std::string stateAnswer(int slot, const std::string& state) {
  return osc_wire::message("/cards/wlive/" + std::to_string(slot) + "/$stat/state", ",s",
                           osc_wire::padded(state));
}

// The recording time left on the card, in milliseconds as the console sends them.
inline std::string timeLeftAnswer(int slot, std::chrono::milliseconds left) {
  const float milliseconds = static_cast<float>(left.count());
  std::uint32_t bits;
  std::memcpy(&bits, &milliseconds, sizeof bits);
  return osc_wire::message("/cards/wlive/" + std::to_string(slot) + "/$stat/sdfree", ",sif",
                           osc_wire::padded("") + osc_wire::int32(0) + osc_wire::int32(bits));
}

// Two hours left on the card.
inline std::string plentyLeftAnswer(int slot) {
  return timeLeftAnswer(slot, std::chrono::hours(2));
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override { settings_.broker = "127.0.0.1:" + std::to_string(broker_.port()); }

  void build() {
    service_ = std::make_unique<service::Service>(
        io_, settings_,
        service::Surroundings{
            .clock = &clock_,
            .print =
                [this](base::Level level, std::string_view line) {
                  lines_.emplace_back(line);
                  levels_.push_back(level);
                },
            .notifier = notifier_,
            .ownTicks = false,
        });
  }

  // Starts the service and runs the loop until it watches the console.
  void start() {
    build();
    ASSERT_FALSE(service_->start());
    runUntil([&] { return service_->watching(); }, std::chrono::seconds(10));
    ASSERT_TRUE(service_->watching());
  }

  // Runs the loop until `done` holds or `timeout` has passed.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testing_support::runUntil(io_, done, timeout);
  }

  // The console answers the last poll: both slots' states, received and handled.
  void answer(const std::string& state1, const std::string& state2,
              std::chrono::milliseconds left = std::chrono::hours(2)) {
    const std::uint64_t polls = service_->table().polls;
    console_.send(stateAnswer(1, state1));
    console_.send(stateAnswer(2, state2));
    console_.send(timeLeftAnswer(1, left));
    console_.send(timeLeftAnswer(2, left));
    ASSERT_TRUE(runUntil(
        [&] {
          const auto& slots = service_->table().slots;
          return slots[0].stateAnswered == polls && slots[1].stateAnswered == polls &&
                 slots[0].remainingAnswered == polls && slots[1].remainingAnswered == polls;
        },
        std::chrono::seconds(5)));
  }

  // One tick, and what it handed over run as far as it goes without waiting (a publish
  // written, or failed).
  std::vector<std::string> tick() {
    const std::size_t before = lines_.size();
    service_->tick();
    runUntilIdle(io_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(before), lines_.end()};
  }

  bool printed(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::size_t countStartingWith(const std::string& start) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  }
  std::string brokerAt() const {
    return "the MQTT broker at 127.0.0.1:" + std::to_string(broker_.port());
  }

  LoopbackLease lease_;
  Mosquitto broker_;
  int recvPort_ = freeUdpPort();
  service::Settings settings_{
      .consoleHost = lease_.address(), .recvPort = recvPort_, .recvIP = "127.0.0.1"};
  ManualClock clock_;
  base::ServiceNotifier* notifier_ = nullptr;
  boost::asio::io_context io_;
  std::vector<std::string> lines_;
  std::vector<base::Level> levels_;  // of each of lines_
  std::unique_ptr<service::Service> service_;
  UdpSender console_{lease_.address(), recvPort_};
};

}  // namespace testing_support
