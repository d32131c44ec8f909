// What the system tests share: the service's log lines, raw datagrams as some host would send
// them, and the service started against a console and a broker.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/output_ends.h"
#include "support/process.h"
#include "support/text.h"

namespace testing_support {

inline const std::string kUnknown1 = "{true UNKNOWN 1 1m0s 5m0s}";
inline const std::string kUnknown2 = "{true UNKNOWN 2 1m0s 5m0s}";
inline const std::string kNotRecording = "{true NOT_RECORDING -1 15s 1m0s}";
inline const std::string kUnknownText1 =
    "WING SD slot 1 is in an unknown state. Please check the WING.";
inline const std::string kUnknownText2 =
    "WING SD slot 2 is in an unknown state. Please check the WING.";
inline const std::string kNotRecordingText =
    "No backup recording is running. Please check the WING immediately!";

inline std::string notAlerting(const std::string& reason, int n, int need) {
  return "Not alerting for reason " + reason + ", only " + std::to_string(n) +
         " iterations passed, need " + std::to_string(need);
}

// A UDP socket bound to `address` on an ephemeral port, to send datagrams as that host.
class RawSender {
 public:
  explicit RawSender(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local));
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  ~RawSender() { ::close(fd_); }
  int port() const { return port_; }
  void send(int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  int port_ = 0;
};

// An OSC message with one string argument, in wire form.
inline std::string stateReply(int slot, const std::string& state) {
  auto pad = [](std::string s) {
    s.push_back('\0');
    while (s.size() % 4) s.push_back('\0');
    return s;
  };
  return pad("/cards/wlive/" + std::to_string(slot) + "/$stat/state") + pad(",s") + pad(state);
}

// What -h prints on standard error, once the program has ended as it should.
inline std::string usage() {
  Process p({DECKWARDEN_BIN, "-h"});
  EXPECT_EQ(p.waitExit(std::chrono::seconds(10)), 0);
  return p.err();
}

// Whether the usage text lists `entry` (an option's two lines, whole) and its options in byte
// order of their names: each in its sorted place, whatever options sort beside it.
inline testing::AssertionResult listsInItsSortedPlace(const std::string& help,
                                                      const std::string& entry) {
  if (!help.starts_with("Usage of ") || help.find("\n" + entry) == std::string::npos) {
    return testing::AssertionFailure() << "no entry\n" << entry << "in\n" << help;
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; (at = help.find("\n  -", at)) != std::string::npos;) {
    at += 4;
    names.push_back(help.substr(at, help.find_first_of(" \n", at) - at));
  }
  if (!std::is_sorted(names.begin(), names.end())) {
    return testing::AssertionFailure() << "options out of order in\n" << help;
  }
  return testing::AssertionSuccess();
}

struct Service {
  Service(const std::string& console, int recvPort, int brokerPort,
          std::vector<std::string> extra = {}, Process::Options options = {})
      : process(args(console, recvPort, brokerPort, std::move(extra)), std::move(options)) {}
  static std::vector<std::string> args(const std::string& console, int recvPort, int brokerPort,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {DECKWARDEN_BIN,
                                  "-wing",
                                  console,
                                  "-recvIP",
                                  "127.0.0.1",
                                  "-recv",
                                  std::to_string(recvPort),
                                  "-mqttbroker",
                                  "127.0.0.1:" + std::to_string(brokerPort)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Process process;
};

}  // namespace testing_support
