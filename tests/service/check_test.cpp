// The settings refused before anything starts, each with its line, and which one is told when
// several are wrong.

#include "service/check.h"
#include "support/text.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using service::Settings;

// One row of the table: a change to the default settings and what the two checks must answer to
// it. Both answers are compared for each row, and std::nullopt means that the check accepts the
// settings, so a row about one check also pins the other.
struct Case {
  std::string label;
  // Gets a freshly made Settings, so a row sets only what it is about. The first row changes
  // nothing and shows that the defaults pass both checks.
  std::function<void(Settings&)> change;
  std::optional<std::string> refusal;     // from check()
  std::optional<std::string> tlsRefusal;  // from checkTlsFiles()
};

// The refusals are compared as whole strings, so a changed wording, flag name or escape in the
// service has to be changed here too. No row depends on the one before it.
const Case cases[] = {
    {"the defaults", [](Settings&) {}, std::nullopt, std::nullopt},
    {"a console address no request reaches", [](Settings& s) { s.consoleHost = "::1"; },
     "invalid value \"::1\" for flag -wing: an IPv6 address goes in brackets ([::1])",
     std::nullopt},
    {"a broker address that can never connect", [](Settings& s) { s.broker = "127.0.0.1"; },
     "invalid value \"127.0.0.1\" for flag -mqttbroker: no port (tcp://HOST:PORT)", std::nullopt},
    {"a QoS the alerts cannot have", [](Settings& s) { s.qos = 2; },
     "invalid value \"2\" for flag -mqttqos: 0 or 1", std::nullopt},
    {"confirmed alerts", [](Settings& s) { s.qos = 1; }, std::nullopt, std::nullopt},
    {"an alert topic the broker would refuse", [](Settings& s) { s.topic = "alerts/+"; },
     "invalid value \"alerts/+\" for flag -mqtttopic: wildcard \"+\" in a topic name",
     std::nullopt},
    {"an empty alert topic", [](Settings& s) { s.topic = ""; },
     "invalid value \"\" for flag -mqtttopic: empty topic name", std::nullopt},
    {"a status topic the broker would refuse", [](Settings& s) { s.statusTopic = "site/#"; },
     "invalid value \"site/#\" for flag -mqttstatustopic: wildcard \"#\" in a topic name",
     std::nullopt},
    {"discovery without a status topic", [](Settings& s) { s.discoveryPrefix = "homeassistant"; },
     "invalid value \"homeassistant\" for flag -mqttdiscovery: needs -mqttstatustopic",
     std::nullopt},
    {"a discovery prefix the broker would refuse",
     [](Settings& s) {
       // Without a status topic the prefix would be refused for that instead, as in the row above,
       // and the wildcard would never be told.
       s.statusTopic = "site/deckwarden";
       s.discoveryPrefix = "ha/#";
     },
     "invalid value \"ha/#\" for flag -mqttdiscovery: wildcard \"#\" in a topic name",
     std::nullopt},
    {"discovery with a status topic",
     [](Settings& s) {
       s.statusTopic = "site/deckwarden";
       s.discoveryPrefix = "homeassistant";
     },
     std::nullopt, std::nullopt},

    // Topics that would talk to the service itself, or to Home Assistant's own.
    {"alerts on the status topic", [](Settings& s) { s.statusTopic = s.topic = "dw/status"; },
     "invalid value \"dw/status\" for flag -mqtttopic: is also the status topic", std::nullopt},
    {"alerts that would press the button",
     [](Settings& s) {
       // The alert topic has to stay exactly the status topic plus "/test-alert" to collide. No
       // discovery prefix is set, so the refusal does not hang on discovery.
       s.statusTopic = "deckwarden/status";
       s.topic = "deckwarden/status/test-alert";
     },
     "invalid value \"deckwarden/status/test-alert\" for flag -mqtttopic: is the status topic's "
     "test-alert topic, so every alert would ask for a test alert",
     std::nullopt},
    {"alerts that would acknowledge themselves",
     [](Settings& s) {
       s.statusTopic = "deckwarden/status";
       s.topic = "deckwarden/status/acknowledge";
     },
     "invalid value \"deckwarden/status/acknowledge\" for flag -mqtttopic: is the status "
     "topic's acknowledge topic, so every alert would acknowledge itself",
     std::nullopt},
    {"alerts on Home Assistant's birth topic, whatever the prefix",
     [](Settings& s) {
       s.statusTopic = "dw/status";
       // A prefix other than "homeassistant", so that the refusal can only come from the default
       // birth topic and not from PREFIX/status, here "ha/disc/status".
       s.discoveryPrefix = "ha/disc";
       s.topic = "homeassistant/status";
     },
     "invalid value \"homeassistant/status\" for flag -mqtttopic: is where Home Assistant "
     "announces its start",
     std::nullopt},
    {"a status on the prefix's birth topic",
     [](Settings& s) {
       s.statusTopic = "ha/disc/status";
       s.discoveryPrefix = "ha/disc";
     },
     "invalid value \"ha/disc/status\" for flag -mqttstatustopic: is where Home Assistant "
     "announces its start",
     std::nullopt},
    {"alerts on a config topic",
     [](Settings& s) {
       // The client ID stays at its default, and the device part of the topic below,
       // "deckwarden_deckwarden", follows from it. Another default would move the config topics,
       // and this alert topic would no longer be one of them.
       s.statusTopic = "dw/status";
       s.discoveryPrefix = "homeassistant";
       s.topic = "homeassistant/binary_sensor/deckwarden_deckwarden_problem/config";
     },
     "invalid value \"homeassistant/binary_sensor/deckwarden_deckwarden_problem/config\" for "
     "flag -mqtttopic: is one of the discovery config topics",
     std::nullopt},
    {"the same topics without a status topic",
     [](Settings& s) { s.topic = "homeassistant/status"; }, std::nullopt, std::nullopt},

    // A control character in any text option would forge a log line wherever it is printed;
    // the refusal shows it escaped, and never the password.
    {"a console host with a line of its own", [](Settings& s) { s.consoleHost = "x\n<4>FORGED"; },
     "invalid value \"x\\n<4>FORGED\" for flag -wing: control character \"\\n\" in the value",
     std::nullopt},
    {"a topic with a delete", [](Settings& s) { s.statusTopic = "dw/\x7f"; },
     "invalid value \"dw/\\x7f\" for flag -mqttstatustopic: control character \"\\x7f\" in "
     "the value",
     std::nullopt},
    {"a password with an escape", [](Settings& s) { s.password = "pw\x1b[2J"; },
     "invalid value \"***\" for flag -mqttpassword: control character \"\\x1b\" in the value",
     std::nullopt},
    {"a key file with a carriage return",
     [](Settings& s) {
       // This broker has no TLS, so the key file is not read, yet its name is still refused:
       // check() looks for control characters whatever the broker.
       s.broker = "localhost:1883";
       s.keyFile = "/etc/key.pem\r";
     },
     "invalid value \"/etc/key.pem\\r\" for flag -mqttkey: control character \"\\r\" in the value",
     std::nullopt},
    {"the control character before any other fault",
     [](Settings& s) {
       // The first two values are each refused in a row of their own above. The tab in the client
       // ID is told instead, so all the text options are searched for control characters before
       // any address is judged.
       s.consoleHost = "::1";
       s.broker = "127.0.0.1";
       s.clientID = "dw\t1";
     },
     "invalid value \"dw\\t1\" for flag -mqttclientid: control character \"\\t\" in the value",
     std::nullopt},
    {"printable text beyond ASCII", [](Settings& s) { s.clientID = "b\xc3\xbchne"; }, std::nullopt,
     std::nullopt},

    // Several wrong at once: the same one is told as ever.
    {"the console address before the broker's",
     [](Settings& s) {
       // Each of the three values is refused when it stands alone, and only one refusal comes
       // back, so the expected line pins the order of the checks.
       s.consoleHost = "::1";
       s.broker = "127.0.0.1";
       s.topic = "";
     },
     "invalid value \"::1\" for flag -wing: an IPv6 address goes in brackets ([::1])",
     std::nullopt},
    {"the broker address before the topics",
     [](Settings& s) {
       s.broker = "127.0.0.1";
       s.topic = "";
       s.statusTopic = "#";
     },
     "invalid value \"127.0.0.1\" for flag -mqttbroker: no port (tcp://HOST:PORT)", std::nullopt},
    {"the alert topic before the status topic",
     [](Settings& s) {
       // Two different wildcards, so the message differs by its character as well as by its flag.
       s.topic = "+";
       s.statusTopic = "#";
     },
     "invalid value \"+\" for flag -mqtttopic: wildcard \"+\" in a topic name", std::nullopt},
    {"the status topic before discovery",
     [](Settings& s) {
       // The prefix is wrong for its wildcard only, since a status topic is given, even if a bad
       // one.
       s.statusTopic = "#";
       s.discoveryPrefix = "+";
     },
     "invalid value \"#\" for flag -mqttstatustopic: wildcard \"#\" in a topic name", std::nullopt},

    // The TLS files are read only for a broker whose address names TLS.
    {"an unreadable file for a TLS broker",
     [](Settings& s) {
       // check() accepts these settings because it does not report on the files; only
       // checkTlsFiles() does. The path must not exist, as the refusal ends with the system's own
       // text for a missing file.
       s.broker = "mqtts://localhost:8883";
       s.caFile = "/nonexistent/ca.pem";
     },
     std::nullopt,
     "invalid value \"/nonexistent/ca.pem\" for flag -mqttcafile: cannot read it: No such file "
     "or directory"},
    {"a key without its certificate",
     [](Settings& s) {
       // This file does not exist either, but the missing certificate is what gets told, so the
       // pairing is judged ahead of the file's readability. It also shows that wss counts as TLS,
       // like mqtts.
       s.broker = "wss://localhost:443/mqtt";
       s.keyFile = "/nonexistent/key.pem";
     },
     std::nullopt,
     "invalid value \"/nonexistent/key.pem\" for flag -mqttkey: no client certificate file is "
     "given for it"},
    {"files for a broker without TLS",
     [](Settings& s) {
       // The same two paths as in the rows above, now accepted: only the broker's address differs
       // in what decides it.
       s.broker = "localhost:1883";
       s.caFile = "/nonexistent/ca.pem";
       s.keyFile = "/nonexistent/key.pem";
     },
     std::nullopt, std::nullopt},
};

TEST(Check, RefusesWhatCouldNeverWorkWithItsLine) {
  // All rows share one test, so the expectations are the non-fatal kind: a failing row prints its
  // label and the rest still run.
  for (const Case& c : cases) {
    Settings settings;
    c.change(settings);
    EXPECT_EQ(testing_support::problemOf(service::check(settings)), c.refusal) << c.label;
    EXPECT_EQ(testing_support::problemOf(service::checkTlsFiles(settings)), c.tlsRefusal)
        << c.label;
  }
}

}  // namespace
