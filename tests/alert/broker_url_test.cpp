#include <string>

#include <gtest/gtest.h>

#include "alert/alert.h"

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
      {"host", "tcp://host"},
      {"", "tcp://"},
      {":", "tcp://127.0.0.1:"},
      // Only a leading colon stands for the loopback host, and that before the scheme.
      {"://host:1", "127.0.0.1://host:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brokerURL(c.broker), c.url) << "broker \"" << c.broker << "\"";
  }
}

}  // namespace
