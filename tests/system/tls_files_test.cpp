// The TLS file options of the real binary: refused at start, ignored without TLS, and a
// broker of a private CA that requires a client certificate.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/system_helpers.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;

// Runs the real service binary on certificate and key files made for each test, and judges it by
// exit status, exact output, the broker's log and what a subscriber receives. Cases that must fail
// at the start need no broker; the others lease a console address where nothing answers, so an
// alert falls due by itself after some seconds. Tests that change something in mid-run first wait
// for the routine "Not alerting" line, the sign that the start is over. writeFile closes its file
// before it returns, so a process started next reads the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(TlsFiles, HelpListsThemInTheirSortedPlaces) {
  const std::string help = usage();
  // Adjacent literals join, so the list holds three entries. Each is the full help text of one
  // flag, with its tab and line ends, so a change of wording or layout fails here too.
  for (const std::string entry :
       {"  -mqttcafile string\n"
        "    \tFile of trusted certificate authorities for a TLS broker, in place of the system's "
        "(none when empty)\n",
        "  -mqttcert string\n"
        "    \tFile with the client certificate for a TLS broker that asks for one (none when "
        "empty)\n",
        "  -mqttkey string\n"
        "    \tFile with the private key of -mqttcert (none when empty)\n"}) {
    EXPECT_TRUE(listsInItsSortedPlace(help, entry));
  }
}

// Each case spoils one thing, and standard error must equal the expected text exactly: a second
// message, or a connection error in place of the refusal, fails the case.
TEST(TlsFiles, UnusableFilesEndTheStartWithStatusTwoBeforeAnyConnection) {
  TempDir dir;
  TestCertificates certificates(dir.path());
  const auto client = certificates.makeClient("desk");
  // A sound key of another certificate: only a comparison with the certificate itself can tell
  // that it is the wrong one.
  const auto other = certificates.makeClient("other");
  // This name is never written to, so that opening it fails; the garbage file below can be read
  // but holds no PEM block.
  const std::string missing = dir.file("missing.pem");
  const std::string garbage = dir.file("garbage.pem");
  writeFile(garbage, "not a certificate\n");
  // No broker listens there: each case must end on its own, before connecting.
  const std::string broker = "mqtts://localhost:" + std::to_string(freeTcpPort());
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-mqttcafile", missing},
       "invalid value \"" + missing +
           "\" for flag -mqttcafile: cannot read it: No such file or directory\n"},
      {{"-mqttcafile", garbage},
       "invalid value \"" + garbage + "\" for flag -mqttcafile: no PEM certificate in it\n"},
      {{"-mqttcert", garbage, "-mqttkey", client.key},
       "invalid value \"" + garbage + "\" for flag -mqttcert: no PEM certificate in it\n"},
      {{"-mqttcert", client.cert},
       "invalid value \"" + client.cert +
           "\" for flag -mqttcert: no private key in it, and no key file is given\n"},
      {{"-mqttcert", client.cert, "-mqttkey", missing},
       "invalid value \"" + missing +
           "\" for flag -mqttkey: cannot read it: No such file or directory\n"},
      {{"-mqttcert", client.cert, "-mqttkey", other.key},
       "invalid value \"" + other.key +
           "\" for flag -mqttkey: the key does not match the client certificate\n"},
      {{"-mqttkey", client.key},
       "invalid value \"" + client.key +
           "\" for flag -mqttkey: no client certificate file is given for it\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DECKWARDEN_BIN, "-mqttbroker", broker};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.waitExit(10s), 2) << c.stderrText;
    EXPECT_EQ(p.err(), c.stderrText);
    EXPECT_EQ(p.out(), "") << c.stderrText;
  }
}

TEST(TlsFiles, WithoutTlsInTheBrokerAddressTheyAreIgnoredWithOneLine) {
  LoopbackLease console;
  Mosquitto broker;
  // Neither path exists, which would end a start with TLS with status 2. Here the service must
  // come up all the same, so the files may not even be checked.
  Service service(console.address(), freeUdpPort(), broker.port(),
                  {"-mqttcafile", "/nonexistent/ca.pem", "-mqttcert", "/nonexistent/c.pem"});
  ASSERT_TRUE(service.process.waitForOutText("Not alerting", 10s)) << service.process.err();
  const auto out = lines(service.process.out());
  // The notice must be the first line of all. It names the three flags together although only two
  // were given.
  EXPECT_EQ(out.front(),
            "-mqttcafile, -mqttcert and -mqttkey are ignored: the MQTT broker address names no "
            "TLS");
}

// The certificate of a private CA, trusted through -mqttcafile alone: the alert arrives.
TEST(TlsFiles, TheAlertArrivesThroughABrokerThatRequiresAClientCertificate) {
  LoopbackLease console;
  Mosquitto broker({.tls = true, .requireCertificate = true});
  Subscriber subscriber(broker.port(), "/kel/alert");
  // The combined file is passed as -mqttcert with no -mqttkey, so it has to hold the private key
  // besides the certificate.
  const auto client = broker.certificates().makeClient("desk-system");
  // OpenSSL takes its default trust from these two variables. With them unset, a setting of the
  // test's own environment cannot make the broker's certificate trusted in place of -mqttcafile.
  Process service({DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
                   std::to_string(freeUdpPort()), "-mqttbroker",
                   "mqtts://localhost:" + std::to_string(broker.tlsPort()), "-mqttcafile",
                   broker.caFile(), "-mqttcert", client.combined},
                  {.unsetEnvironment = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
  ASSERT_TRUE(subscriber.waitForMessages(1, 25s)) << service.out() << service.err() << broker.log();
  // rfind with position 0 can match only at the start, so this is a prefix test: the topic, a
  // space, then the opening of the JSON.
  EXPECT_EQ(subscriber.messages().front().rfind("/kel/alert {\"level\":\"error\"", 0), 0u);
  // The user in the broker's log is the name the certificate was made for, which shows that the
  // service presented it.
  EXPECT_NE(broker.log().find("u'desk-system'"), std::string::npos) << broker.log();
}

// Counts overlapping matches too, as the search resumes one character after each hit: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Certificate renewals replace the files in place: one gone bad while the broker restarts and
// an alert falls due must cost the alert its line, never the watch, and once it is good again
// the service connects by itself.
TEST(TlsFiles, AFileGoneBadWhileAnAlertIsDueCostsTheAlertItsLineAndNeverThePoll) {
  LoopbackLease console;
  Mosquitto broker({.tls = true});
  TempDir dir;
  const std::string ca = dir.path() + "/ca.pem", away = dir.path() + "/ca.pem.away";
  // The service gets a copy, so that moving it away leaves the broker's own file in place for its
  // restart.
  ASSERT_EQ(std::system(("cp " + broker.caFile() + " " + ca).c_str()), 0);
  const std::string at = "localhost:" + std::to_string(broker.tlsPort());
  Process service(
      {DECKWARDEN_BIN, "-wing", console.address(), "-recvIP", "127.0.0.1", "-recv",
       std::to_string(freeUdpPort()), "-mqttbroker", "mqtts://" + at, "-mqttcafile", ca},
      {.unsetEnvironment = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
  // The file has to be good until the start is over: a missing one would end the process with
  // status 2.
  ASSERT_TRUE(service.waitForOutText("Not alerting", 15s)) << service.out() << service.err();

  // The file goes before the broker does, so that an attempt to reconnect after the restart
  // already finds it missing.
  ASSERT_EQ(std::rename(ca.c_str(), away.c_str()), 0);
  broker.stop();
  broker.start();
  // The silent console's alert falls due on the fifteenth tick.
  ASSERT_TRUE(service.waitForOutText("Error sending MQTT alert:  not connected to the broker", 25s))
      << service.out() << service.err();
  EXPECT_NE(service.out().find("Cannot connect to the MQTT broker at " + at + ": invalid value \"" +
                               ca + "\" for flag -mqttcafile"),
            std::string::npos)
      << service.out() << service.err();
  // The ticks go on once a second: each has its routine line.
  const std::size_t before = occurrences(service.out(), "Not alerting");
  // Any 3.5 seconds hold at least three ticks of a one-second grid, hence the three new lines
  // asked for below.
  std::this_thread::sleep_for(3500ms);
  EXPECT_GE(occurrences(service.out(), "Not alerting") - before, 3u) << service.out();

  // The file returns under its old name, and the service is neither restarted nor told of it.
  ASSERT_EQ(std::rename(away.c_str(), ca.c_str()), 0);
  EXPECT_TRUE(service.waitForOutText("Connected to the MQTT broker at " + at + " (127.0.0.1)", 40s))
      << service.out() << service.err();
}

}  // namespace
