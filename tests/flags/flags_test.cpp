/*
 * Checks how command lines and environment variables become option values, what the refusals say,
 * and how the start of the program ends on help or error. Most tests build a fresh ServiceOptions,
 * whose constructor registers the service's real options against its own settings; parsing then
 * writes into those settings. The table tests flatten all options into a map and compare it with
 * the defaults plus the expected changes, so an option that moved by accident fails too. Bare flag
 * sets cover rules the service's options do not show. Tests of the exit status run the parse in a
 * child process.
 */
#include "flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/settings.h"

namespace {

using flags::Outcome;

// The program's own options, registered by the function the program calls.
struct ServiceOptions {
  // Holds the registered options, while the values they fill live in the line below. The two
  // belong together for the whole test, because parsing writes through the set into that line.
  flags::FlagSet set{"./build/deckwarden"};
  service::CommandLine line;
  // A shorthand into line, so it must be declared after it. A copy of this struct would have its
  // reference still pointing into the original, so each test makes its own object instead of
  // copying one.
  service::Settings& settings = line.settings;

  ServiceOptions() { service::registerOptions(set, line); }

  // Turns every option into text under its name without the hyphen, so one map comparison covers
  // them all. Numbers are printed in decimal, so a port given as 0x8b1 appears as "2225". A new
  // option needs an entry here, or the comparisons will not notice it changing.
  std::map<std::string, std::string> values() const {
    return {{"wing", settings.consoleHost},
            {"recv", std::to_string(settings.recvPort)},
            {"recvIP", settings.recvIP},
            {"mqttbroker", settings.broker},
            {"mqtttopic", settings.topic},
            {"mqttusername", settings.username},
            {"mqttpassword", settings.password},
            {"mqttclientid", settings.clientID},
            {"mqttqos", std::to_string(settings.qos)},
            {"mqttstatustopic", settings.statusTopic},
            {"mqttdiscovery", settings.discoveryPrefix},
            {"mqttcafile", settings.caFile},
            {"mqttcert", settings.certFile},
            {"mqttkey", settings.keyFile},
            {"version", line.version ? "true" : "false"}};
  }
};

// Read from options that were registered but never parsed, so the tables below name only what
// differs and need no edit when a default changes.
const std::map<std::string, std::string> defaults = ServiceOptions().values();

// The full text, compared byte for byte. Options stand in byte order of their names, and variables
// in byte order of theirs, which is why the password appears twice in the second list. A default
// that is empty or zero is not shown, as with -mqttqos, and -version has no variable.
const std::string serviceUsage =
    "Usage of ./build/deckwarden:\n"
    "  -mqttbroker string\n"
    "    \tMQTT broker to send alerts to (default \"127.0.0.1:1883\")\n"
    "  -mqttcafile string\n"
    "    \tFile of trusted certificate authorities for a TLS broker, in place of the system's "
    "(none when empty)\n"
    "  -mqttcert string\n"
    "    \tFile with the client certificate for a TLS broker that asks for one (none when "
    "empty)\n"
    "  -mqttclientid string\n"
    "    \tMQTT client ID (default \"deckwarden\")\n"
    "  -mqttdiscovery string\n"
    "    \tPrefix for Home Assistant MQTT discovery, such as homeassistant; needs "
    "-mqttstatustopic (none when empty)\n"
    "  -mqttkey string\n"
    "    \tFile with the private key of -mqttcert (none when empty)\n"
    "  -mqttpassword string\n"
    "    \tMQTT password\n"
    "  -mqttqos int\n"
    "    \tMQTT QoS of the alerts: 0, or 1 to have the broker confirm each\n"
    "  -mqttstatustopic string\n"
    "    \tMQTT topic for deckwarden's own retained status and last will (none when empty)\n"
    "  -mqtttopic string\n"
    "    \tMQTT topic to send alerts to (default \"/kel/alert\")\n"
    "  -mqttusername string\n"
    "    \tMQTT username\n"
    "  -recv int\n"
    "    \tPort to listen on for OSC messages from the WING (default 2224)\n"
    "  -recvIP string\n"
    "    \tIP address to listen on for OSC messages from the WING (default \"0.0.0.0\")\n"
    "  -version\n"
    "    \tPrint the version and exit\n"
    "  -wing string\n"
    "    \tHost name or IP address of the WING (default \"127.0.0.1\")\n"
    "Environment: an option not given on the command line takes the value of its variable when\n"
    "that is set, even if empty; any other variable that begins with DECKWARDEN_ is an error.\n"
    "  DECKWARDEN_BROKER         -mqttbroker\n"
    "  DECKWARDEN_CAFILE         -mqttcafile\n"
    "  DECKWARDEN_CERT           -mqttcert\n"
    "  DECKWARDEN_CLIENTID       -mqttclientid\n"
    "  DECKWARDEN_DISCOVERY      -mqttdiscovery\n"
    "  DECKWARDEN_KEY            -mqttkey\n"
    "  DECKWARDEN_MQTT_PASSWORD  -mqttpassword\n"
    "  DECKWARDEN_PASSWORD       -mqttpassword\n"
    "  DECKWARDEN_QOS            -mqttqos\n"
    "  DECKWARDEN_RECV           -recv\n"
    "  DECKWARDEN_RECV_IP        -recvIP\n"
    "  DECKWARDEN_STATUS_TOPIC   -mqttstatustopic\n"
    "  DECKWARDEN_TOPIC          -mqtttopic\n"
    "  DECKWARDEN_USERNAME       -mqttusername\n"
    "  DECKWARDEN_WING           -wing\n"
    "DECKWARDEN_MQTT_PASSWORD is the former name of DECKWARDEN_PASSWORD, read where that is not "
    "set.\n";

// The changed map matters for failures and help as well: options read before the parser stopped
// keep their new values, so those cases list them too.
struct ParseCase {
  std::string label;
  std::vector<std::string> arguments;
  Outcome outcome;
  std::string error;                           // the exact message when outcome is error
  std::map<std::string, std::string> changed;  // options that differ from their default
};

// Parsing stops at the first help request or mistake: "-recv 5 stray -wing x" leaves recv at 5 and
// never reaches -wing. Messages show the name with one hyphen, however many were typed. The long
// value is cut after quoting: a hundred nines and two quotes make 102 bytes, of which the opening
// quote and 79 digits stay, 80 in all, and the other 22, closing quote included, are only counted.
const ParseCase parseCases[] = {
    {"no arguments", {}, Outcome::ok, "", {}},
    {"two hyphens and =", {"--wing=10.0.0.5"}, Outcome::ok, "", {{"wing", "10.0.0.5"}}},
    {"one hyphen and =", {"-wing=10.0.0.5"}, Outcome::ok, "", {{"wing", "10.0.0.5"}}},
    {"value as next argument", {"-wing", "10.0.0.5"}, Outcome::ok, "", {{"wing", "10.0.0.5"}}},
    {"two hyphens, next argument", {"--recv", "3000"}, Outcome::ok, "", {{"recv", "3000"}}},
    {"every option",
     {"-wing",   "w",
      "-recv=1", "-recvIP",
      "::",      "-mqttbroker",
      "b",       "-mqtttopic",
      "t",       "-mqttusername",
      "u",       "-mqttpassword",
      "p",       "-mqttclientid",
      "c",       "-mqttstatustopic",
      "s",       "-mqttdiscovery",
      "d",       "-mqttcafile",
      "ca",      "-mqttcert",
      "cert",    "-mqttkey",
      "key",     "-mqttqos=1",
      "-version"},
     Outcome::ok,
     "",
     {{"wing", "w"},
      {"recv", "1"},
      {"recvIP", "::"},
      {"mqttbroker", "b"},
      {"mqtttopic", "t"},
      {"mqttusername", "u"},
      {"mqttpassword", "p"},
      {"mqttclientid", "c"},
      {"mqttstatustopic", "s"},
      {"mqttdiscovery", "d"},
      {"mqttcafile", "ca"},
      {"mqttcert", "cert"},
      {"mqttkey", "key"},
      {"mqttqos", "1"},
      {"version", "true"}}},
    {"next argument taken even when it looks like an option",
     {"-wing", "-recv"},
     Outcome::ok,
     "",
     {{"wing", "-recv"}}},
    {"empty value after =", {"-mqtttopic="}, Outcome::ok, "", {{"mqtttopic", ""}}},
    {"empty next argument as value",
     {"-mqttclientid", ""},
     Outcome::ok,
     "",
     {{"mqttclientid", ""}}},
    {"name ends at the first =", {"-mqttpassword=a=b"}, Outcome::ok, "", {{"mqttpassword", "a=b"}}},
    {"last value wins",
     {"-recv", "1", "--recv=2", "-wing=a", "-wing", "b"},
     Outcome::ok,
     "",
     {{"recv", "2"}, {"wing", "b"}}},
    {"-- ends the options", {"-recv", "7", "--"}, Outcome::ok, "", {{"recv", "7"}}},
    {"boolean by its name alone", {"-version"}, Outcome::ok, "", {{"version", "true"}}},
    {"boolean =true", {"--version=true"}, Outcome::ok, "", {{"version", "true"}}},
    {"boolean =false", {"-version=false"}, Outcome::ok, "", {}},
    {"boolean set, then cleared", {"-version", "-version=F"}, Outcome::ok, "", {}},
    {"boolean's other forms",
     {"-version=0", "-version=TRUE"},
     Outcome::ok,
     "",
     {{"version", "true"}}},
    {"boolean before another option",
     {"-version", "-recv", "5"},
     Outcome::ok,
     "",
     {{"version", "true"}, {"recv", "5"}}},

    {"-h", {"-h"}, Outcome::help, "", {}},
    {"-help", {"-help"}, Outcome::help, "", {}},
    {"--h", {"--h"}, Outcome::help, "", {}},
    {"--help", {"--help"}, Outcome::help, "", {}},
    {"-h with a value", {"-h=1"}, Outcome::help, "", {}},
    {"--help with an empty value", {"--help="}, Outcome::help, "", {}},
    {"help after an option",
     {"-recv", "5", "-help", "-recv", "6"},
     Outcome::help,
     "",
     {{"recv", "5"}}},
    {"help wins over a later error", {"-h", "-nope"}, Outcome::help, "", {}},

    {"a word where an option belongs",
     {"wing", "10.0.0.5"},
     Outcome::error,
     "unexpected argument \"wing\": options begin with \"-\"",
     {}},
    {"a word after values already read",
     {"-recv", "5", "stray", "-wing", "x"},
     Outcome::error,
     "unexpected argument \"stray\": options begin with \"-\"",
     {{"recv", "5"}}},
    {"an empty argument",
     {"", "-recv", "3000"},
     Outcome::error,
     "unexpected argument \"\": options begin with \"-\"",
     {}},
    {"a lone hyphen",
     {"-"},
     Outcome::error,
     "unexpected argument \"-\": options begin with \"-\"",
     {}},
    {"anything after --",
     {"-recv", "7", "--", "-wing", "x"},
     Outcome::error,
     "unexpected argument \"-wing\": options begin with \"-\"",
     {{"recv", "7"}}},
    {"a word after -- is quoted as the messages quote values",
     {"--", "a\tb"},
     Outcome::error,
     "unexpected argument \"a\\tb\": options begin with \"-\"",
     {}},
    {"three hyphens", {"---recv", "3000"}, Outcome::error, "bad flag syntax: ---recv", {}},
    {"= right after one hyphen", {"-=x"}, Outcome::error, "bad flag syntax: -=x", {}},
    {"= right after two hyphens", {"--=recv"}, Outcome::error, "bad flag syntax: --=recv", {}},
    {"name in the wrong case",
     {"-recvip", "::1"},
     Outcome::error,
     "flag provided but not defined: -recvip",
     {}},
    {"unknown name shown without its value",
     {"--nope=5"},
     Outcome::error,
     "flag provided but not defined: -nope",
     {}},
    {"unknown name as last argument",
     {"-H"},
     Outcome::error,
     "flag provided but not defined: -H",
     {}},
    {"integer option without a value",
     {"-recv"},
     Outcome::error,
     "flag needs an argument: -recv",
     {}},
    {"text option without a value",
     {"--recv=1", "--wing"},
     Outcome::error,
     "flag needs an argument: -wing",
     {{"recv", "1"}}},
    {"integer that does not read",
     {"-recv", "abc"},
     Outcome::error,
     "invalid value \"abc\" for flag -recv: parse error",
     {}},
    {"empty integer",
     {"--recv="},
     Outcome::error,
     "invalid value \"\" for flag -recv: parse error",
     {}},
    {"integer out of range",
     {"-recv=9223372036854775808"},
     Outcome::error,
     "invalid value \"9223372036854775808\" for flag -recv: value out of range",
     {}},
    {"boolean never takes the next argument",
     {"-version", "false"},
     Outcome::error,
     "unexpected argument \"false\": options begin with \"-\"",
     {{"version", "true"}}},
    {"boolean that does not read",
     {"-version=yes"},
     Outcome::error,
     "invalid value \"yes\" for flag -version: parse error",
     {}},
    {"empty boolean",
     {"-version="},
     Outcome::error,
     "invalid value \"\" for flag -version: parse error",
     {}},
    {"a long value is cut in the message",
     {"-recv", std::string(100, '9')},
     Outcome::error,
     "invalid value \"" + std::string(79, '9') +
         "... (22 more bytes) for flag -recv: value out of range",
     {}},
    {"value quoted in the message",
     {"-recv", "a\"b\\c\td\x01\xff"},
     Outcome::error,
     "invalid value \"a\\\"b\\\\c\\td\\x01\\xff\" for flag -recv: parse error",
     {}},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesOutcomeMessageAndValues) {
  const ParseCase& c = GetParam();
  // Made inside the test body, so values set by one case cannot reach the next.
  ServiceOptions options;
  const flags::ParseResult result = options.set.parse(c.arguments);

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.error, c.error);
  std::map<std::string, std::string> expected = defaults;
  // at() throws on a name that is not in the map, so a misspelt option in a case fails the test
  // instead of quietly adding an entry.
  for (const auto& [name, value] : c.changed) expected.at(name) = value;
  EXPECT_EQ(options.values(), expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, ParseTable, testing::ValuesIn(parseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           // Labels hold blanks, hyphens and equals signs, which GoogleTest does
                           // not accept in test names. Each such character becomes an underscore,
                           // so the first case is called "0_no_arguments".
                           std::string name;
                           for (char ch : info.param.label) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           // The index in front keeps names unique even where two labels become
                           // the same once their signs are replaced.
                           return std::to_string(info.index) + "_" + name;
                         });

// The command line, then the environment, then the defaults: each option takes the first
// that gives it, an empty one too; other options keep their defaults.
TEST(FlagsEnvironment, TheCommandLineWinsOverTheVariableWhichWinsOverTheDefault) {
  // Each case names the one option to look at and the value it should end with; the value may
  // equal the default, where no source gives the option.
  const struct {
    std::vector<std::string> arguments;
    flags::Environment environment;
    std::string option;
    std::string taken;
  } cases[] = {
      {{}, {}, "wing", "127.0.0.1"},
      {{}, {{"DECKWARDEN_WING", "10.0.0.5"}}, "wing", "10.0.0.5"},
      {{"-wing", "10.0.0.6"}, {{"DECKWARDEN_WING", "10.0.0.5"}}, "wing", "10.0.0.6"},
      {{"-wing="}, {{"DECKWARDEN_WING", "10.0.0.5"}}, "wing", ""},
      {{}, {{"DECKWARDEN_WING", ""}}, "wing", ""},  // as the units passed "-wing=" before
      {{}, {{"DECKWARDEN_TOPIC", ""}}, "mqtttopic", ""},
      {{}, {{"DECKWARDEN_MQTT_PASSWORD", "from-env"}}, "mqttpassword", "from-env"},
      {{"-mqttpassword=given"}, {{"DECKWARDEN_MQTT_PASSWORD", "env"}}, "mqttpassword", "given"},
      {{"-mqttpassword="}, {{"DECKWARDEN_MQTT_PASSWORD", "from-env"}}, "mqttpassword", ""},
      // The password's variable is named as the user name's; its former name is still read.
      {{}, {{"DECKWARDEN_PASSWORD", "new"}}, "mqttpassword", "new"},
      {{},
       {{"DECKWARDEN_PASSWORD", "same"}, {"DECKWARDEN_MQTT_PASSWORD", "same"}},
       "mqttpassword",
       "same"},
      {{"-mqttpassword=given"},
       {{"DECKWARDEN_PASSWORD", "a"}, {"DECKWARDEN_MQTT_PASSWORD", "a"}},
       "mqttpassword",
       "given"},
      {{}, {{"DECKWARDEN_RECV", "0x8b1"}}, "recv", "2225"},
      {{"-recv", "7"}, {{"DECKWARDEN_RECV", "abc"}}, "recv", "7"},  // the variable is not read
      {{}, {{"PATH", "/usr/bin"}, {"WING", "x"}, {"deckwarden_wing", "x"}}, "wing", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // The cases have no names of their own, so the inputs themselves serve as the label of a
    // failure.
    const std::string label =
        testing::PrintToString(c.arguments) + " " + testing::PrintToString(c.environment);
    ServiceOptions options;
    // Both sources go into one call, since the parser has to know which options the command line
    // gave before it decides which variables to read. That is why "abc" in DECKWARDEN_RECV does no
    // harm once -recv 7 is given.
    const flags::ParseResult result = options.set.parse(c.arguments, c.environment);
    EXPECT_EQ(result.outcome, Outcome::ok) << label << ": " << result.error;
    std::map<std::string, std::string> expected = defaults;
    // Changes just the named option, so the comparison below also proves that a variable sets
    // nothing besides its own option.
    expected.at(c.option) = c.taken;
    EXPECT_EQ(options.values(), expected) << label;
  }
}

// The names of the variables are those that existing settings files hold.
TEST(FlagsEnvironment, EveryVariableTheUnitsHaveUsedSetsItsOption) {
  ServiceOptions options;
  // Uses the password's former variable name, which has to keep working by itself when the newer
  // one is absent.
  const flags::ParseResult result = options.set.parse({}, {{"DECKWARDEN_WING", "w"},
                                                           {"DECKWARDEN_RECV", "1"},
                                                           {"DECKWARDEN_RECV_IP", "::"},
                                                           {"DECKWARDEN_BROKER", "b"},
                                                           {"DECKWARDEN_TOPIC", "t"},
                                                           {"DECKWARDEN_USERNAME", "u"},
                                                           {"DECKWARDEN_MQTT_PASSWORD", "p"},
                                                           {"DECKWARDEN_CLIENTID", "c"},
                                                           {"DECKWARDEN_STATUS_TOPIC", "s"},
                                                           {"DECKWARDEN_DISCOVERY", "d"},
                                                           {"DECKWARDEN_CAFILE", "ca"},
                                                           {"DECKWARDEN_CERT", "cert"},
                                                           {"DECKWARDEN_KEY", "key"},
                                                           {"DECKWARDEN_QOS", "1"}});
  EXPECT_EQ(result.outcome, Outcome::ok) << result.error;
  // Written out in full instead of starting from the defaults, and each value differs from its
  // default, so a variable that stopped being read is noticed. Only version stays at its default,
  // as it has no variable.
  const std::map<std::string, std::string> expected = {
      {"wing", "w"},          {"recv", "1"},         {"recvIP", "::"},
      {"mqttbroker", "b"},    {"mqtttopic", "t"},    {"mqttusername", "u"},
      {"mqttpassword", "p"},  {"mqttclientid", "c"}, {"mqttstatustopic", "s"},
      {"mqttdiscovery", "d"}, {"mqttcafile", "ca"},  {"mqttcert", "cert"},
      {"mqttkey", "key"},     {"mqttqos", "1"},      {"version", "false"}};
  EXPECT_EQ(options.values(), expected);
}

// Puts the name in as given, so a case whose name has unprintable characters must pass the escaped
// form that the message shows.
std::string unknownVariable(const std::string& name) {
  return "environment variable provided but not defined: " + name;
}

// A value is refused in the words of the same value after "=", and a variable of the prefix
// that stands for no option by its name (-version has none: it would stop every start). The
// command line's mistakes come first, then the variables' in byte order of their names.
TEST(FlagsEnvironment, RefusesAVariableOfNoOptionAndAValueThatDoesNotRead) {
  // Names are compared exactly: DECKWARDEN_Wing is not DECKWARDEN_WING, and the bare prefix is
  // refused as well. An unknown variable is an error even when the command line already gave a
  // similar option. Where two are unknown, DECKWARDEN_AAA is reported before DECKWARDEN_ZZZ
  // although the case lists it second, and a bad -recv is reported before either kind.
  const struct {
    std::vector<std::string> arguments;
    flags::Environment environment;
    std::string error;
  } cases[] = {
      {{}, {{"DECKWARDEN_RECV", ""}}, "invalid value \"\" for flag -recv: parse error"},
      {{}, {{"DECKWARDEN_RECV", "abc"}}, "invalid value \"abc\" for flag -recv: parse error"},
      {{}, {{"DECKWARDEN_MQTTQOS", "1"}}, unknownVariable("DECKWARDEN_MQTTQOS")},
      {{}, {{"DECKWARDEN_Wing", "10.0.0.5"}}, unknownVariable("DECKWARDEN_Wing")},
      {{}, {{"DECKWARDEN_", ""}}, unknownVariable("DECKWARDEN_")},
      {{}, {{"DECKWARDEN_VERSION", "true"}}, unknownVariable("DECKWARDEN_VERSION")},
      {{"-wing", "w"}, {{"DECKWARDEN_WINGHOST", "w"}}, unknownVariable("DECKWARDEN_WINGHOST")},
      {{}, {{"DECKWARDEN_ZZZ", ""}, {"DECKWARDEN_AAA", ""}}, unknownVariable("DECKWARDEN_AAA")},
      {{}, {{"DECKWARDEN_A\nB\x1b", ""}}, unknownVariable("DECKWARDEN_A\\nB\\x1b")},  // escaped
      {{"-recv=x"}, {{"DECKWARDEN_NOPE", ""}}, "invalid value \"x\" for flag -recv: parse error"},
      // A password's variable under both names, saying two things; neither value is told.
      {{},
       {{"DECKWARDEN_PASSWORD", "one"}, {"DECKWARDEN_MQTT_PASSWORD", "two"}},
       "environment variables DECKWARDEN_PASSWORD and DECKWARDEN_MQTT_PASSWORD (its former "
       "name) are both set, to different values"},
  };
  for (const auto& c : cases) {
    ServiceOptions options;
    const flags::ParseResult result = options.set.parse(c.arguments, c.environment);
    EXPECT_EQ(result.outcome, Outcome::error) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
  ServiceOptions options;
  // Help ends the parse before the variables are looked at, so a misspelt one cannot keep a user
  // from reading the usage.
  EXPECT_EQ(options.set.parse({"-h"}, {{"DECKWARDEN_NOPE", ""}}).outcome, Outcome::help);
}

// A set without a prefix reads no environment, and a variable outside the prefix is a mistake
// of the program, found at its first start.
TEST(FlagsEnvironment, OnlyASetWithAPrefixReadsVariables) {
  // No prefix is set here, so even a variable with the service's prefix is ignored without an
  // error.
  flags::FlagSet plain("prog");
  std::string value = "default";
  plain.bindString("name", value, "help");
  EXPECT_EQ(plain.parse({}, {{"DECKWARDEN_NAME", "x"}, {"PROG_NAME", "x"}}).outcome, Outcome::ok);
  EXPECT_EQ(value, "default");
  // Without a prefix the usage ends after the options; the section about the environment is left
  // out.
  EXPECT_EQ(plain.usage(), "Usage of prog:\n  -name string\n    \thelp (default \"default\")\n");

  std::string other;
  // Refused since a set without a prefix would never read the variable named here.
  EXPECT_THROW(plain.bindString("other", other, "help", "PROG_OTHER"), std::logic_error);
  flags::FlagSet prefixed("prog");
  // The prefix has to be set before options are bound, because each binding checks its variable's
  // name against it: "OTHER" lacks the prefix and "PROG_" has nothing after it.
  prefixed.setVariablePrefix("PROG_");
  EXPECT_THROW(prefixed.bindString("other", other, "help", "OTHER"), std::logic_error);
  EXPECT_THROW(prefixed.bindString("other", other, "help", "PROG_"), std::logic_error);
  prefixed.bindString("other", other, "help", "PROG_OTHER");
  // One variable may serve only one option, so a second binding to PROG_OTHER throws although the
  // option's name is new.
  EXPECT_THROW(prefixed.bindString("again", value, "help", "PROG_OTHER"), std::logic_error);
}

TEST(FlagsEnvironment, ABooleanReadsItsVariableAsItsValueAfterEquals) {
  // The last element is what the variable holds afterwards. For the refused texts it is false, the
  // value set before parsing, since a failed read leaves the target as it was. An empty text is
  // refused and does not count as a bare -on.
  for (const auto& [text, outcome, taken] :
       {std::tuple{"true", Outcome::ok, true}, std::tuple{"1", Outcome::ok, true},
        std::tuple{"false", Outcome::ok, false}, std::tuple{"", Outcome::error, false},
        std::tuple{"yes", Outcome::error, false}}) {
    flags::FlagSet set("prog");
    // Must come before bindBool, which would otherwise throw over PROG_ON.
    set.setVariablePrefix("PROG_");
    bool on = false;
    set.bindBool("on", on, "help", "PROG_ON");
    const flags::ParseResult result = set.parse({}, {{"PROG_ON", text}});
    EXPECT_EQ(result.outcome, outcome) << text;
    if (outcome == Outcome::error) {
      EXPECT_EQ(result.error, "invalid value " + flags::quote(text) + " for flag -on: parse error");
    }
    EXPECT_EQ(on, taken) << text;
  }
}

// Where a name is given twice, the first counts, as getenv finds it.
TEST(FlagsEnvironment, TheProcessEnvironmentIsReadAsGetenvReadsIt) {
  ::setenv("DECKWARDEN_FLAGS_TEST", "a=b", 1);
  // Taken between setenv and unsetenv, and checked only after the variable is gone, so the result
  // has to hold its own copy of the value. The name ends at the first "=", which leaves "a=b"
  // whole.
  const flags::Environment environment = flags::processEnvironment();
  ::unsetenv("DECKWARDEN_FLAGS_TEST");
  // An assertion, not an expectation, because the at() below would throw if the name were missing.
  ASSERT_TRUE(environment.contains("DECKWARDEN_FLAGS_TEST"));
  EXPECT_EQ(environment.at("DECKWARDEN_FLAGS_TEST"), "a=b");
  // Stops the test where PATH is not set; getenv would return null there, and there would be
  // nothing to compare.
  ASSERT_TRUE(environment.contains("PATH"));
  EXPECT_EQ(environment.at("PATH"), std::getenv("PATH"));
}

// The integer forms, each read through the option as a user would give it.
TEST(FlagsInteger, ReadsEveryFormAndRefusesTheRest) {
  // The ends of the 64-bit range, which the last accepted forms must reach exactly and the refused
  // ones pass by one.
  const std::int64_t min = INT64_MIN, max = INT64_MAX;
  // A leading 0 alone means octal, so 02224 is 2*512 + 2*64 + 2*8 + 4 = 1172, while 0x8b0 is 8*256
  // + 11*16 = 2224. An underscore may stand between digits or right after the base prefix. The
  // lowest value is accepted in hexadecimal and binary too, though its magnitude without the sign
  // is one more than the highest value.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"2224", 2224},
      {"+2224", 2224},
      {"-2224", -2224},
      {"0x8b0", 2224},
      {"0X8B0", 2224},
      {"0o4260", 2224},
      {"0O4260", 2224},
      {"02224", 1172},
      {"0b100010110000", 2224},
      {"0B1", 1},
      {"2_224", 2224},
      {"1_0_0", 100},
      {"0x_8b0", 2224},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"0x7fffffffffffffff", max},
      {"-0x8000000000000000", min},
      {"-0b1" + std::string(63, '0'), min},
      {"0777777777777777777777", max},
  };
  for (const auto& [text, value] : accepted) {
    ServiceOptions options;
    const flags::ParseResult result = options.set.parse({"-recv", text});
    EXPECT_EQ(result.outcome, Outcome::ok) << text << ": " << result.error;
    // Even the extremes arrive unchanged: the parser checks the range of a 64-bit integer, not
    // that of a port number.
    EXPECT_EQ(options.settings.recvPort, value) << text;
  }

  // The form is judged before the size: twenty nines followed by an x are a parse error, although
  // the digits alone would already be too large. "08" fails since the leading 0 makes it octal,
  // where 8 is no digit. Underscores may not lead, trail or double. 0x8000000000000000 is 2^63,
  // one past the highest value.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"--1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.5", "parse error"},
      {"1e3", "parse error"},
      {"2224abc", "parse error"},
      {"0x", "parse error"},
      {"0o", "parse error"},
      {"0b", "parse error"},
      {"0x_", "parse error"},
      {"0x__1", "parse error"},
      {"0_x1", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0xg", "parse error"},
      {"_2", "parse error"},
      {"-_2", "parse error"},
      {"2_", "parse error"},
      {"2__2", "parse error"},
      {"99999999999999999999x", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"-99999999999999999999999", "value out of range"},
      {"1_000_000_000_000_000_000_0", "value out of range"},
  };
  for (const auto& [text, reason] : refused) {
    ServiceOptions options;
    const flags::ParseResult result = options.set.parse({"-recv", text});
    EXPECT_EQ(result.outcome, Outcome::error) << text;
    // The expected text is built with the same quote function the messages use, whose own output
    // is tested separately below.
    EXPECT_EQ(result.error, "invalid value " + flags::quote(text) + " for flag -recv: " + reason)
        << text;
    // A refused value must leave the default in place, including one that was out of range and not
    // merely malformed.
    EXPECT_EQ(options.settings.recvPort, 2224) << text;
  }
}

TEST(FlagsQuote, EscapesWhatDoesNotPrint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x9a",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x9a\""},
      {"\xc2\x85", R"("\u0085")"},      // a control character beyond ASCII
      {"a\xc2\xa0z", R"("a\u00a0z")"},  // a space other than the ASCII one
      {"\xe2\x80\x8b", R"("\u200b")"},  // a format character
      {"\xef\xbf\xbe", R"("\ufffe")"},  // a noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},  // cut short
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& [text, quoted] : cases) {
    // The quoted form is also the label, because the raw text would put control characters into
    // the test's output.
    EXPECT_EQ(flags::quote(text), quoted) << quoted;
  }
}

TEST(FlagsUsage, ListsTheServiceOptionsInByteOrder) {
  ServiceOptions options;
  // Nothing has been parsed at this point, so the text reflects registration alone.
  EXPECT_EQ(options.set.usage(), serviceUsage);
}

// The upper-case B comes before all lower-case names, as byte order has it. A help text of two
// lines gets the same indent on both, and a default is quoted like any other text value, so its
// inner quotes are escaped.
TEST(FlagsUsage, ShowsDefaultsAsRegisteredNotAsParsed) {
  flags::FlagSet set("prog");
  set.addInt64("zero", 0, "no default shown");
  set.addInt64("n", -5, "negative");
  set.addString("B", "say \"hi\"", "upper case sorts first");
  set.addString("multi", "", "first line\nsecond line");
  set.addBool("on", true, "a boolean shows only the default true");
  set.addBool("off", false, "and no type word");
  // Gives nearly every option a value other than its default before the usage is asked for, so a
  // usage that printed current values would differ. For example, n is now 1 but must still be
  // listed with -5.
  ASSERT_EQ(set.parse({"-zero=9", "-n=1", "-B=", "-on=false", "-off"}).outcome, Outcome::ok);
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -B string\n"
            "    \tupper case sorts first (default \"say \\\"hi\\\"\")\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -n int\n"
            "    \tnegative (default -5)\n"
            "  -off\n"
            "    \tand no type word\n"
            "  -on\n"
            "    \ta boolean shows only the default true (default true)\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

// As the program's start does it: the status parsing returns is the process's exit status.
void parseOrExit(flags::FlagSet& set, const std::vector<std::string>& arguments,
                 const flags::Environment& environment = {}, std::string_view errorPrefix = "") {
  // No status means that the program should go on; this function then simply returns, and the
  // caller uses the parsed values.
  if (const auto status = flags::parseOrReport(set, arguments, environment, errorPrefix)) {
    // Ends the whole process, so with arguments that fail or ask for help this may be called only
    // inside EXPECT_EXIT.
    std::exit(*status);
  }
}

TEST(FlagsParseOrExit, ReturnsWhenTheArgumentsAreGood) {
  ServiceOptions options;
  // No environment is passed here, so variables set where the tests run cannot change the result.
  // The port 0x8b1 is 2225 in decimal.
  EXPECT_EQ(flags::parseOrReport(options.set, {"-recv", "0x8b1", "-wing", "10.1.1.1"}),
            std::nullopt);
  EXPECT_EQ(options.settings.recvPort, 2225);
  EXPECT_EQ(options.settings.consoleHost, "10.1.1.1");
}

// GoogleTest runs suites whose names end in DeathTest before the others, so that child processes
// are started before other tests may have created threads.
TEST(FlagsParseOrExitDeathTest, HelpExitsZeroWithTheUsage) {
  for (const std::string help : {"-h", "--help=yes"}) {
    // The block runs in a child process, and the matcher sees what that child wrote to standard
    // error. An exact match means the usage goes there and nothing else does. If parseOrExit
    // returned, the child would not have exited by itself and the test would fail.
    EXPECT_EXIT(
        {
          ServiceOptions options;
          parseOrExit(options.set, {help});
        },
        testing::ExitedWithCode(0), testing::Eq(serviceUsage))
        << help;
  }
}

TEST(FlagsParseOrExitDeathTest, ErrorExitsTwoWithTheMessageThenTheUsage) {
  // Status 2 sets a wrong command line apart from help, which ends with 0. The message stands
  // first, on its own line, with the usage after it.
  EXPECT_EXIT(
      {
        ServiceOptions options;
        parseOrExit(options.set, {"-recv"});
      },
      testing::ExitedWithCode(2), testing::Eq("flag needs an argument: -recv\n" + serviceUsage));
  EXPECT_EXIT(
      {
        ServiceOptions options;
        parseOrExit(options.set, {"-recv", "abc"});
      },
      testing::ExitedWithCode(2),
      testing::Eq("invalid value \"abc\" for flag -recv: parse error\n" + serviceUsage));
}

// A variable of no option ends the start as an option of no name does. Under the journal
// (a level before the line) the line alone, so that it is the last the unit's status shows.
TEST(FlagsParseOrExitDeathTest, AnUnknownVariableExitsTwoAsAnUnknownFlagDoes) {
  for (const std::string prefix : {"", "<3>"}) {
    // Only the empty prefix is followed by the usage; with a prefix the expected output ends after
    // the one line.
    const std::string usage = prefix.empty() ? serviceUsage : "";
    EXPECT_EXIT(
        {
          ServiceOptions options;
          parseOrExit(options.set, {"-nope"}, {}, prefix);
        },
        testing::ExitedWithCode(2),
        testing::Eq(prefix + "flag provided but not defined: -nope\n" + usage));
    // The same status and layout as for the unknown option above; only the wording says that the
    // name came from a variable.
    EXPECT_EXIT(
        {
          ServiceOptions options;
          parseOrExit(options.set, {}, {{"DECKWARDEN_NOPE", "1"}}, prefix);
        },
        testing::ExitedWithCode(2),
        testing::Eq(prefix + "environment variable provided but not defined: DECKWARDEN_NOPE\n" +
                    usage));
  }
}

// -version and -h answer whatever the environment holds; anything else reads it.
TEST(FlagsParseOrExitDeathTest, VersionAndHelpAnswerBeforeTheEnvironmentIsRead) {
  // Holds two separate mistakes, a name that belongs to no option and a port that is not a number,
  // so a parse that looked at either would fail.
  const flags::Environment misspelt = {{"DECKWARDEN_BORKER", "b:1883"}, {"DECKWARDEN_RECV", "x"}};
  {
    ServiceOptions options;
    // Returns no status: -version is an ordinary option to the parser, and the caller has to check
    // line.version itself after the call.
    EXPECT_EQ(flags::parseOrReport(options.set, {"-version"}, misspelt), std::nullopt);
    EXPECT_TRUE(options.line.version);
    // Still the default, which shows that the "x" in DECKWARDEN_RECV was neither read nor
    // reported.
    EXPECT_EQ(options.settings.recvPort, 2224);
  }
  EXPECT_EXIT(
      {
        ServiceOptions options;
        parseOrExit(options.set, {"-h"}, misspelt);
      },
      testing::ExitedWithCode(0), testing::Eq(serviceUsage));
  // Giving -version is not enough by itself; here it is set to false, so the environment is read
  // as in a normal start. The unknown DECKWARDEN_BORKER is reported, not the bad port.
  EXPECT_EXIT(
      {
        ServiceOptions options;
        parseOrExit(options.set, {"-version=false"}, misspelt);
      },
      testing::ExitedWithCode(2), testing::StartsWith("environment variable provided but not"));
}

}  // namespace
