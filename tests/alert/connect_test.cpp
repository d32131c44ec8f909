#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert/alert.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using testing_support::Mosquitto;
using testing_support::MosquittoOptions;

// newMQTTClient's client is meant to live until the process ends; kept reachable here so that
// the leak checker of sanitizer builds does not count it. Each test runs in a process of its
// own under CTest, so it ends with its test.
std::vector<mqtt::Client*>& clientsKeptForTheProcess = *new std::vector<mqtt::Client*>;

TEST(NewMQTTClient, LeadingColonConnectsToLoopbackWithoutCredentials) {
  Mosquitto broker;
  mqtt::Client& client = newMQTTClient(":" + std::to_string(broker.port()), "", "", "alert-id-7");
  clientsKeptForTheProcess.push_back(&client);
  EXPECT_EQ(client.status(), mqtt::Status::connected);
  // No ", u'...'" after the keep-alive: neither user name nor password was sent.
  EXPECT_NE(broker.log().find("New client connected from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(broker.log().find(" as alert-id-7 (p2, c1, k30)."), std::string::npos) << broker.log();
}

TEST(NewMQTTClient, GivenCredentialsReachTheBroker) {
  Mosquitto broker(MosquittoOptions{.users = {{"alice", "s3cret"}}});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  clientsKeptForTheProcess.push_back(&newMQTTClient("127.0.0.1:" + std::to_string(broker.port()),
                                                    "alice", "s3cret", "alert-user"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(broker.log().find(" as alert-user (p2, c1, k30, u'alice')."), std::string::npos)
      << broker.log();
}

TEST(NewMQTTClientDeathTest, PortThatIsNoNumberEndsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (testing_support::underEmulation()) {
    GTEST_SKIP() << "the threadsafe death test re-executes the test binary, which only the "
                    "emulator can start (no binfmt_misc)";
  }
  // The whole of standard error is the one line: neither the password nor the URL shows.
  EXPECT_EXIT(newMQTTClient("alice:s3cret@127.0.0.1:port", "bob", "hunter2", "alert-bad"),
              testing::ExitedWithCode(2), "^no servers defined to connect to\n$");
}

}  // namespace
