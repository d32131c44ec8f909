#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "support/text.h"

using namespace alert;

namespace {

TEST(BrokerURL, TurnsTheOptionIntoAURL) {
  const struct {
    std::string broker;
    std::string url;
  } cases[] = {
      {"127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {":1883", "tcp://127.0.0.1:1883"},
      {"broker.example:8883", "tcp://broker.example:8883"},
      {"ssl://broker.example:8883", "ssl://broker.example:8883"},
      {"WS://broker.example/mqtt", "WS://broker.example/mqtt"},
      {"unix:///run/mosquitto.sock", "unix:///run/mosquitto.sock"},
      {"user:secret@host:1883", "tcp://user:secret@host:1883"},
      {"[::1]:1883", "tcp://[::1]:1883"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brokerURL(c.broker), c.url) << "broker \"" << c.broker << "\"";
  }
}

}  // namespace

namespace {

// Addresses that can never connect are named with the reason; those that may work, and those
// the client refuses itself when it cannot parse them, are not.
TEST(BrokerAddressProblem, NamesWhatCanNeverConnect) {
  const struct {
    std::string broker;
    std::optional<std::string> problem;
  } cases[] = {
      {"127.0.0.1", "no port (tcp://HOST:PORT)"},
      {"broker.example", "no port (tcp://HOST:PORT)"},
      {":", "no port (tcp://HOST:PORT)"},
      {"tls://broker.example", "no port (tls://HOST:PORT)"},
      {"MQTTS://broker.example", "no port (mqtts://HOST:PORT)"},
      {"tcp://:1883", "no host (tcp://HOST:PORT)"},
      {"ssl://user:secret@:8883", "no host (ssl://HOST:PORT)"},
      {"ws:///mqtt", "no host (ws://HOST[:PORT][/PATH])"},
      {"wss://", "no host (wss://HOST[:PORT][/PATH])"},
      {"unix://", "no path (unix:///PATH)"},
      {"http://broker.example:1883",
       "unknown scheme \"http\" (tcp, mqtt, ssl, tls, mqtts, tcps, mqtt+ssl, ws, wss, unix)"},
      {"", "no address (tcp://HOST:PORT)"},
      {"127.0.0.1:1883", std::nullopt},
      {":1883", std::nullopt},
      {"[::1]:1883", std::nullopt},
      {"mqtt+ssl://broker.example:8883", std::nullopt},
      {"ws://broker.example/mqtt", std::nullopt},
      {"unix:///run/mosquitto.sock", std::nullopt},
      // Refused by the client with its own text.
      {"tcp://host:abc", std::nullopt},
      {"://host:1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::problemOf(brokerAddressProblem(c.broker)), c.problem)
        << "broker \"" << c.broker << "\"";
  }
}

}  // namespace

namespace {

TEST(BrokerEntries, ACommaSeparatesTheBrokersOfAList) {
  const struct {
    std::string broker;
    std::vector<std::string> entries;
  } cases[] = {
      {"127.0.0.1:1883", {"127.0.0.1:1883"}},
      {"", {""}},
      {"a:1883,b:1883", {"a:1883", "b:1883"}},
      {" tcp://a:1883 ,\tssl://b:8883 ", {"tcp://a:1883", "ssl://b:8883"}},
      {"a:1883,", {"a:1883", ""}},
      {",,", {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brokerEntries(c.broker), c.entries) << "broker \"" << c.broker << "\"";
  }
}

TEST(WithoutPassword, HidesEveryPasswordAndNothingElse) {
  const struct {
    std::string broker;
    std::string printed;
  } cases[] = {
      {"tcp://foh:s3cretPW@broker.example", "tcp://foh:***@broker.example"},
      {"foh:s3cretPW@broker.example:1883", "foh:***@broker.example:1883"},
      {"wss://u:p@s:w@host/mqtt/x@y", "wss://u:***@host/mqtt/x@y"},
      {"tcp://foh@broker.example:1883", "tcp://foh@broker.example:1883"},
      {"tcp://broker.example:1883", "tcp://broker.example:1883"},
      {"[::1]:1883", "[::1]:1883"},
      {"ws://host/path:with@at", "ws://host/path:with@at"},
      {"a:1883,tcp://u:pw@b:1883,ssl://v:x@c:8883", "a:1883,tcp://u:***@b:1883,ssl://v:***@c:8883"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutPassword(c.broker), c.printed) << "broker \"" << c.broker << "\"";
  }
}

}  // namespace
