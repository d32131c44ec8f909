// What Home Assistant sees: the discovery configs on a real broker, their templates rendered
// with plain Jinja2 over the statuses the service really published, the birth message, the
// test-alert button, and the hint at a client ID used twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alert/alert.h"
#include "in_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kStatusTopic = "venue/foh/status";
const std::string kPrefix = "homeassistant";
// For the client ID "foh.1": mapped, so with the hash that tells it from "foh_1".
const std::string kDevice = "deckwarden_foh_1_a7781873";
const std::string kTestAlert =
    R"({"level":"warning","msg":"Test alert from deckwarden: alerts about the WING at )";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// "topic payload", as mosquitto_sub -v prints a message: the payload.
std::string payloadOf(const std::string& message) {
  return message.substr(message.find(' ') + 1);
}

class Discovery : public InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    settings_.statusTopic = kStatusTopic;
    settings_.discoveryPrefix = kPrefix;
    settings_.clientID = "foh.1";
  }

  // Publishes as anyone on the broker would, and waits until the broker has it.
  void publish(const std::string& topic, const std::string& payload) {
    Process pub(
        {"mosquitto_pub", "-p", std::to_string(broker_.port()), "-t", topic, "-m", payload});
    EXPECT_EQ(pub.waitExit(10s), 0) << pub.err();
  }

  std::size_t count(const std::string& start) const { return countStartingWith(start); }
};

const std::vector<std::string> kConfigTopics = {
    kPrefix + "/binary_sensor/" + kDevice + "_recording/config",
    kPrefix + "/binary_sensor/" + kDevice + "_problem/config",
    kPrefix + "/binary_sensor/" + kDevice + "_console/config",
    kPrefix + "/sensor/" + kDevice + "_slot1_state/config",
    kPrefix + "/sensor/" + kDevice + "_slot2_state/config",
    kPrefix + "/sensor/" + kDevice + "_slot1_time_left/config",
    kPrefix + "/sensor/" + kDevice + "_slot2_time_left/config",
    kPrefix + "/button/" + kDevice + "_test_alert/config",
    kPrefix + "/button/" + kDevice + "_acknowledge/config",
};

// What each template renders for one status: the seven states in the order of the keys below,
// the availability, and the problem's attributes.
struct Rendered {
  std::vector<std::string> states;
  std::string availability;
  std::string problems;
  std::string acknowledged = "false";
};

std::set<std::string> expectedLines(int index, const Rendered& r) {
  static const std::vector<std::string> keys = {"recording",      "problem",     "console",
                                                "slot1_state",    "slot2_state", "slot1_time_left",
                                                "slot2_time_left"};
  std::set<std::string> lines;
  const std::string at = std::to_string(index) + " " + kDevice + "_";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    lines.insert(at + keys[i] + " value_template " + r.states[i]);
    lines.insert(at + keys[i] + " availability_template " + r.availability);
  }
  lines.insert(at + "test_alert availability_template " + r.availability);
  lines.insert(at + "acknowledge availability_template " + r.availability);
  // Jinja2's tojson sorts the keys.
  lines.insert(at + "problem json_attributes_template {\"acknowledged\": " + r.acknowledged +
               ", \"problems\": " + r.problems + "}");
  return lines;
}

// Every template of `configs` rendered with Debian's own Python and Jinja2, whatever else the
// PATH holds, over each of `statuses`: "INDEX UNIQUE_ID FIELD RENDERED" lines, sorted.
std::vector<std::string> render(const std::vector<std::string>& configs,
                                const std::vector<std::string>& statuses) {
  TempDir dir;
  std::string request = R"({"configs":[)";
  for (std::size_t i = 0; i < configs.size(); ++i) request += (i ? "," : "") + configs[i];
  request += R"(],"payloads":[)";
  for (std::size_t i = 0; i < statuses.size(); ++i)
    request += (i ? "," : "") + alert::quoteJSON(statuses[i]);
  request += "]}";
  std::FILE* file = std::fopen(dir.file("request.json").c_str(), "w");
  if (!file) {
    ADD_FAILURE() << "cannot write " << dir.file("request.json");
    return {};
  }
  std::fputs(request.c_str(), file);
  std::fclose(file);
  Process renderer({"/usr/bin/python3", RENDER_TEMPLATES, dir.file("request.json")});
  EXPECT_EQ(renderer.waitExit(30s), 0) << renderer.err();
  return splitLines(renderer.out());
}

// What one template renders for each status in turn, from render()'s lines.
std::vector<std::string> renderedFor(const std::vector<std::string>& lines, const std::string& key,
                                     const std::string& field, std::size_t statuses) {
  std::vector<std::string> values(statuses, "(none)");
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::size_t index;
    std::string id, name, value;
    in >> index >> id >> name;
    std::getline(in, value);
    if (id == kDevice + "_" + key && name == field && index < statuses)
      values[index] = value.substr(1);
  }
  return values;
}

std::string statusWith(const std::string& console, const std::string& state,
                       const std::string& minutes, const std::string& problems, bool alerting,
                       bool acknowledged = false) {
  std::string slots;
  for (int slot = 1; slot <= 2; ++slot) {
    slots += (slot > 1 ? "," : "") + std::string(R"({"slot":)") + std::to_string(slot) +
             R"(,"state":")" + state + R"(","remaining_minutes":)" + minutes + "}";
  }
  return R"({"online":true,"console":")" + console + R"(","slots":[)" + slots +
         R"(],"problems":[)" + problems + R"(],"alerting":)" + (alerting ? "true" : "false") +
         R"(,"acknowledged":)" + (acknowledged ? "true" : "false") + "}";
}

TEST_F(Discovery, RetainedConfigsOfOneDeviceWhoseTemplatesRenderEveryStatus) {
  Subscriber status(broker_.port(), kStatusTopic);
  start();
  tick();  // the first poll
  answer("REC", "REC");
  tick();
  answer("STOP", "STOP");
  tick();
  for (int n = 0; n < 11; ++n) tick();  // the console falls silent

  // Subscribed afterwards: what arrives was retained. Gone before the service goes, so
  // that no child of the test can hold the service's connection open.
  std::vector<std::string> topics, payloads;
  {
    Subscriber configs(broker_.port(), kPrefix + "/#");
    ASSERT_TRUE(configs.waitForMessages(9, 10s)) << testing::PrintToString(configs.messages());
    for (const std::string& message : configs.messages()) {
      topics.push_back(message.substr(0, message.find(' ')));
      payloads.push_back(payloadOf(message));
    }
  }
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()),
            std::set<std::string>(kConfigTopics.begin(), kConfigTopics.end()));
  // One device for all, naming the console and the client ID, and the origin.
  const std::string device = R"("device":{"identifiers":[")" + kDevice + R"("],"name":"WING at )" +
                             lease_.address() + R"x( (foh.1)","model":"WING card recorder watch")x";
  for (const std::string& payload : payloads) {
    EXPECT_NE(payload.find(device), std::string::npos) << payload;
    EXPECT_NE(payload.find(R"("origin":{"name":"deckwarden","sw_version":")"), std::string::npos);
    EXPECT_NE(payload.find(R"("availability_topic":")" + kStatusTopic + "\""), std::string::npos);
  }

  service_.reset();    // gone without a disconnect: the will stands in
  io_.run_for(100ms);  // what the gone client left queued finds nothing freed
  const std::string will = R"({"online":false})";
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = status.messages();
        return !all.empty() && payloadOf(all.back()) == will;
      },
      10s))
      << testing::PrintToString(status.messages());

  const std::vector<std::string> statuses = {
      statusWith("answering", "REC", "120", "", false),
      statusWith("answering", "STOP", "120", R"("NOT_RECORDING")", false),
      statusWith("silent", "UNKNOWN", "null", R"("UNKNOWN","NOT_RECORDING")", false),
      will,
  };
  std::vector<std::string> published;
  for (const std::string& message : status.messages()) published.push_back(payloadOf(message));
  for (const std::string& s : statuses) {
    ASSERT_NE(std::find(published.begin(), published.end(), s), published.end())
        << s << "\n"
        << testing::PrintToString(published);
  }
  // An alerting status, as the schedule makes one, renders too, acknowledged or not.
  const std::vector<std::string> rendered = {
      statuses[0],
      statuses[1],
      statuses[2],
      will,
      statusWith("silent", "UNKNOWN", "null", R"("UNKNOWN","NOT_RECORDING")", true),
      statusWith("silent", "UNKNOWN", "null", R"("UNKNOWN","NOT_RECORDING")", true, true)};

  std::set<std::string> expected;
  const Rendered healthy{{"ON", "OFF", "ON", "REC", "REC", "120", "120"}, "online", "[]"};
  const Rendered stopped{
      {"OFF", "OFF", "ON", "STOP", "STOP", "120", "120"}, "online", R"(["NOT_RECORDING"])"};
  const Rendered silent{{"OFF", "OFF", "OFF", "UNKNOWN", "UNKNOWN", "None", "None"},
                        "online",
                        R"(["UNKNOWN", "NOT_RECORDING"])"};
  const Rendered gone{std::vector<std::string>(7, "None"), "offline", "[]"};
  const Rendered alerting{{"OFF", "ON", "OFF", "UNKNOWN", "UNKNOWN", "None", "None"},
                          "online",
                          R"(["UNKNOWN", "NOT_RECORDING"])"};
  Rendered acknowledged = alerting;
  acknowledged.acknowledged = "true";
  int index = 0;
  for (const Rendered& r : {healthy, stopped, silent, gone, alerting, acknowledged})
    expected.merge(expectedLines(index++, r));
  const auto lines = render(payloads, rendered);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// What Home Assistant records over a start, a stop and the way back, from every message the
// service published, in the broker's order: nothing before the first poll was answered, the
// console answering throughout, and Problem on with the alert and not before.
TEST_F(Discovery, ProblemTurnsOnWithTheAlertAndOffWithTheRecording) {
  Subscriber everything(broker_.port(), "#");
  start();
  tick();  // no answer can have come yet
  for (int n = 0; n < 3; ++n) {
    answer("REC", "REC");
    tick();
  }
  for (int n = 1; n <= 16; ++n) {
    answer("STOP", "STOP");
    tick();
  }
  answer("REC", "REC");
  tick();
  const std::string back = kStatusTopic + " " + statusWith("answering", "REC", "120", "", false);
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = everything.messages();
        return std::count(all.begin(), all.end(), back) == 2;
      },
      10s))
      << testing::PrintToString(everything.messages());

  std::vector<std::string> configs, statuses, order;
  for (const std::string& message : everything.messages()) {
    const std::string topic = message.substr(0, message.find(' '));
    if (topic.ends_with("/config")) {
      configs.push_back(payloadOf(message));
      order.push_back("config");
    } else if (topic == kStatusTopic) {
      statuses.push_back(payloadOf(message));
      order.push_back("status");
    } else if (topic == settings_.topic) {
      EXPECT_EQ(payloadOf(message), kNotRecordingAlert);
      order.push_back("alert");
    }
  }
  ASSERT_EQ(configs.size(), 9u);
  // The first tick's configs came before any status, so a status of that tick would be
  // ahead of them; the alert comes first on its tick, its status right after.
  std::vector<std::string> expectedOrder(9, "config");
  for (const char* kind : {"status", "status", "alert", "status", "status"})
    expectedOrder.push_back(kind);
  EXPECT_EQ(order, expectedOrder);

  const auto lines = render(configs, statuses);
  EXPECT_EQ(renderedFor(lines, "problem", "value_template", statuses.size()),
            (std::vector<std::string>{"OFF", "OFF", "ON", "OFF"}));
  EXPECT_EQ(renderedFor(lines, "console", "value_template", statuses.size()),
            (std::vector<std::string>(4, "ON")));
  EXPECT_EQ(renderedFor(lines, "recording", "value_template", statuses.size()),
            (std::vector<std::string>{"ON", "OFF", "OFF", "ON"}));
  // Meanwhile the attribute tells what the check found.
  EXPECT_EQ(renderedFor(lines, "problem", "json_attributes_template", statuses.size()),
            (std::vector<std::string>{R"({"acknowledged": false, "problems": []})",
                                      R"({"acknowledged": false, "problems": ["NOT_RECORDING"]})",
                                      R"({"acknowledged": false, "problems": ["NOT_RECORDING"]})",
                                      R"({"acknowledged": false, "problems": []})"}));
}

TEST_F(Discovery, HomeAssistantsBirthMessageBringsThemAllAgain) {
  start();
  tick();
  // Everything, in the order the broker passed it on: a later message is a marker that what
  // the service published before it has arrived.
  Subscriber everything(broker_.port(), "#");
  auto configs = [&] {
    std::vector<std::string> found;
    for (const std::string& message : everything.messages()) {
      if (message.starts_with(kPrefix + "/") && message.find("/config ") != std::string::npos)
        found.push_back(message);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return configs().size() == 9; }, 10s));
  // Ten seconds on, a birth is answered at once; "offline", and what is retained, ask nothing.
  clock_.advance(10s);
  publish(kPrefix + "/status", "offline");
  publish(kPrefix + "/status", "online");
  ASSERT_TRUE(runUntil([&] { return configs().size() >= 18; }, 10s)) << configs().size();
  const auto all = configs();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 9, all.end()),
            std::vector<std::string>(all.begin(), all.begin() + 9));
  // Births within the next ten seconds, however many, are answered once when they end.
  for (int n = 0; n < 5; ++n) publish(kPrefix + "/status", "online");
  tick();
  runUntil([] { return false; }, 500ms);
  EXPECT_EQ(configs().size(), 18u);
  clock_.advance(9s);
  tick();
  runUntil([] { return false; }, 500ms);
  EXPECT_EQ(configs().size(), 18u);
  clock_.advance(1s);
  tick();
  ASSERT_TRUE(runUntil([&] { return configs().size() >= 27; }, 10s)) << configs().size();
  // A further tick on the same connection announces nothing more: the test alert asked for
  // after it arrives, and no config before it.
  clock_.advance(20s);
  tick();
  publish(kStatusTopic + "/test-alert", "PRESS");
  ASSERT_TRUE(runUntil(
      [&] {
        const auto messages = everything.messages();
        return !messages.empty() && messages.back().starts_with(settings_.topic + " ");
      },
      10s));
  EXPECT_EQ(configs().size(), 27u);
}

// Home Assistant's birth topic is a setting of its own: its default is heard whatever the
// prefix, and so is PREFIX/status.
TEST_F(Discovery, ABirthOnEitherTopicIsHeardWithACustomPrefix) {
  settings_.discoveryPrefix = "ha/disc";
  start();
  Subscriber everything(broker_.port(), "ha/disc/#");
  const auto configs = [&] {
    const auto messages = everything.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
      return message.find("/config ") != std::string::npos;
    });
  };
  tick();
  ASSERT_TRUE(runUntil([&] { return configs() == 9; }, 10s));
  for (const std::string birth : {"homeassistant/status", "ha/disc/status"}) {
    const auto before = configs();
    clock_.advance(10s);
    tick();
    publish(birth, "online");
    EXPECT_TRUE(runUntil([&] { return configs() == before + 9; }, 10s))
        << birth << ": " << configs();
  }
}

TEST_F(Discovery, TheButtonGivesOneTestAlertAndABurstWithinTenSecondsNoMore) {
  Subscriber alerts(broker_.port(), settings_.topic);
  start();
  answer("STOP", "STOP");
  EXPECT_EQ(tick(), (std::vector<std::string>{
                        "Not alerting for reason {true NOT_RECORDING -1 15s 1m0s}, only 1 "
                        "iterations passed, need 15"}));
  const std::string button = kStatusTopic + "/test-alert";
  for (int n = 0; n < 5; ++n) publish(button, "PRESS");
  ASSERT_TRUE(runUntil(
      [&] { return count("Ignored test alert request: the last was sent less than 10s ago") == 4; },
      10s))
      << testing::PrintToString(lines_);
  const std::string message = "Test alert from deckwarden: alerts about the WING at " +
                              lease_.address() + " reach this topic.";
  EXPECT_EQ(count("Sending test alert: "), 1u);
  EXPECT_TRUE(printed("Sending test alert: " + message));

  // The schedule never saw it: the count goes on from 1.
  answer("STOP", "STOP");
  EXPECT_EQ(tick(), (std::vector<std::string>{
                        "Not alerting for reason {true NOT_RECORDING -1 15s 1m0s}, only 2 "
                        "iterations passed, need 15"}));

  clock_.advance(10s);
  publish(button, "");  // any payload asks
  ASSERT_TRUE(runUntil([&] { return alerts.messages().size() >= 2; }, 10s));
  const std::string alert = settings_.topic + " " + R"({"level":"warning","msg":")" + message +
                            R"(","component":"audio/backuprecorder"})";
  EXPECT_EQ(alerts.messages(), (std::vector<std::string>{alert, alert}));
  EXPECT_EQ(count("Sending test alert: "), 2u);
}

// A retained request is one left on the broker: it would fire with every connection.
TEST_F(Discovery, ARetainedTestAlertRequestIsNoPress) {
  Process pub({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-t",
               kStatusTopic + "/test-alert", "-m", "PRESS", "-r"});
  ASSERT_EQ(pub.waitExit(10s), 0);
  Subscriber alerts(broker_.port(), settings_.topic);
  start();
  tick();
  // A press now comes after the retained request, which the broker sent on subscribing: once
  // its alert is in, the retained one has been handled.
  Process press({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-t",
                 kStatusTopic + "/test-alert", "-m", "PRESS"});
  ASSERT_EQ(press.waitExit(10s), 0);
  ASSERT_TRUE(runUntil([&] { return !alerts.messages().empty(); }, 10s));
  EXPECT_EQ(count("Sending test alert"), 1u);
  EXPECT_EQ(count("Ignored test alert request"), 0u);
  EXPECT_EQ(alerts.messages().size(), 1u);
}

// A person's "I know" on the broker: the repeats stop and the status says so at once, a press
// before anyone was told is no acknowledgement, and the next failure alerts as ever.
TEST_F(Discovery, TheAcknowledgeButtonHoldsBackTheRepeatsUntilTheFailureIsOver) {
  Subscriber alerts(broker_.port(), settings_.topic);
  Subscriber status(broker_.port(), kStatusTopic);
  start();
  const std::string button = kStatusTopic + "/acknowledge";
  const auto stop = [&](int ticks) {
    for (int n = 0; n < ticks; ++n) {
      answer("STOP", "STOP");
      tick();
      clock_.advance(1s);
    }
  };
  stop(10);
  publish(button, "PRESS");
  ASSERT_TRUE(
      runUntil([&] { return count("Ignored acknowledgement: nothing is alerting") == 1; }, 10s))
      << testing::PrintToString(lines_);
  stop(10);  // the alert of the 15th check goes out
  ASSERT_TRUE(alerts.waitForMessages(1, 10s));

  const std::string acknowledged =
      kStatusTopic + " " + statusWith("answering", "STOP", "120", R"("NOT_RECORDING")", true, true);
  const auto has = [&](const std::string& message) {
    const auto all = status.messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  };
  EXPECT_FALSE(has(acknowledged));
  publish(button, "");  // any payload
  ASSERT_TRUE(runUntil([&] { return has(acknowledged); }, 10s))
      << testing::PrintToString(status.messages());
  const std::string started =
      "Alerts acknowledged: no repeats for NOT_RECORDING until a check finds no problem or "
      "another problem appears, for 12h0m0s at most";
  ASSERT_TRUE(printed(started));
  EXPECT_EQ(levels_[std::find(lines_.begin(), lines_.end(), started) - lines_.begin()],
            base::Level::notice);
  publish(button, "PRESS");
  ASSERT_TRUE(runUntil(
      [&] { return count("Ignored acknowledgement: the alerts are acknowledged already") == 1; },
      10s));

  stop(60);  // past the repeat of the 75th check
  answer("REC", "REC");
  tick();
  EXPECT_TRUE(printed("Acknowledgement over: a check found no problem"));
  stop(15);  // a new failure: its first alert on its 15th check
  ASSERT_TRUE(alerts.waitForMessages(2, 10s));
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(alerts.messages(),
            (std::vector<std::string>(2, settings_.topic + " " + kNotRecordingAlert)));
  EXPECT_EQ(count("Sending alert: "), 2u);
  const auto all = status.messages();
  EXPECT_EQ(all.back(), kStatusTopic + " " +
                            statusWith("answering", "STOP", "120", R"("NOT_RECORDING")", true));
}

// A retained request is no press when the broker replays it: the press after it is the only
// one heard.
TEST_F(Discovery, ARetainedAcknowledgementIsNoPress) {
  Process pub({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-t",
               kStatusTopic + "/acknowledge", "-m", "PRESS", "-r"});
  ASSERT_EQ(pub.waitExit(10s), 0);
  start();
  tick();
  publish(kStatusTopic + "/acknowledge", "PRESS");
  ASSERT_TRUE(runUntil([&] { return count("Ignored acknowledgement") == 1; }, 10s));
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(count("Ignored acknowledgement"), 1u);
}

// The broker drops the older of two connections with one client ID: two instances take turns
// for ever, and the line says what is likely. One instance whose broker went away once is
// told only that it lost the connection.
TEST_F(Discovery, TwoInstancesWithOneClientIDAreToldOneAloneIsNot) {
  start();
  broker_.stop();
  broker_.start();
  const std::string lost = "Lost the connection to " + brokerAt() + ": ";
  const std::string hint = "; is another client using the client ID \"foh.1\"?";
  ASSERT_TRUE(runUntil([&] { return count(lost) == 1 && service_->watching(); }, 10s));
  ASSERT_TRUE(runUntil([&] { return count("Connected to " + brokerAt()) == 1; }, 10s))
      << testing::PrintToString(lines_);
  for (const std::string& line : lines_) EXPECT_EQ(line.find(hint), std::string::npos) << line;

  LoopbackLease otherConsole;
  service::Settings other = settings_;
  other.consoleHost = otherConsole.address();
  other.recvPort = freeUdpPort();
  std::vector<std::string> otherLines;
  service::Service second(io_, other,
                          {.clock = &clock_,
                           .print = [&](std::string_view line) { otherLines.emplace_back(line); },
                           .ownTicks = false});
  ASSERT_FALSE(second.start());
  auto hinted = [&](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(lost) && line.ends_with(hint);
    });
  };
  EXPECT_TRUE(runUntil([&] { return hinted(lines_) || hinted(otherLines); }, 30s))
      << testing::PrintToString(lines_) << testing::PrintToString(otherLines);
}

}  // namespace
