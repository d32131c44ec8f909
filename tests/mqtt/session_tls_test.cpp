// The session against a real mosquitto TLS listener that requires a client certificate of a
// private CA: which files get a connection, and files renewed between connections.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/session.h"
#include "session_fixture.h"
#include "support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Mosquitto;
using testing_support::runFor;
using testing_support::runUntil;
using testing_support::Session;

mqtt::Options tlsOptions(const Mosquitto& broker, mqtt::TlsFiles files) {
  mqtt::Options options;
  options.server = "mqtts://localhost:" + std::to_string(broker.tlsPort());
  options.clientID = "session-tls";
  options.environment = [](const std::string&) { return std::nullopt; };
  options.tls = std::move(files);
  return options;
}

// What became of the first attempt: "connected", or the reason it failed.
std::string firstAttempt(mqtt::Options options) {
  std::optional<mqtt::ConnectionEvent> first;
  options.onEvent = [&](const mqtt::ConnectionEvent& event) {
    if (!first) first = event;
  };
  Session session(std::move(options));
  if (!session.client.start()) return "not started";
  // Within its connect time-out, on a loaded machine too.
  if (!runUntil(
          session.io, [&] { return first.has_value(); }, 10s))
    return "no outcome";
  return first->kind == mqtt::ConnectionEvent::Kind::connected ? "connected" : first->reason;
}

// A broker that wants a certificate and gets none sends its alert and closes. Under TLS 1.3
// the client has finished its handshake by then and written CONNECT, which the broker never
// reads, so the close may reach it as a reset before the alert is read.
bool refusedForNoCertificate(const std::string& outcome) {
  return outcome == "tlsv13 alert certificate required (SSL routines)" ||
         outcome == "connection reset by peer";
}

TEST(SessionTls, TheBrokerAcceptsOnlyWithACertificateOfItsCaAndTheCaFileReplacesTheSystemRoots) {
  Mosquitto broker({.tls = true, .requireCertificate = true});
  const auto& certificates = broker.certificates();
  const auto client = certificates.makeClient("desk-a");
  const std::string unrelated = certificates.makeUnrelatedCa("other-ca");
  struct Case {
    const char* what;
    mqtt::TlsFiles files;
    const char* systemRoots;  // SSL_CERT_FILE; nullptr: unset
    std::string outcome;      // of the first attempt; empty: refused for no certificate
  } cases[] = {
      {"cert and key apart",
       {certificates.caFile(), client.cert, client.key},
       nullptr,
       "connected"},
      {"key in the cert file", {certificates.caFile(), client.combined, ""}, nullptr, "connected"},
      {"system roots, no ca file",
       {"", client.cert, client.key},
       certificates.caFile().c_str(),
       "connected"},
      {"no certificate", {certificates.caFile(), "", ""}, nullptr, ""},
      // The CA file wins over system roots that would trust the broker.
      {"unrelated ca file",
       {unrelated, client.cert, client.key},
       certificates.caFile().c_str(),
       "certificate verify failed: self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    if (c.systemRoots) {
      setenv("SSL_CERT_FILE", c.systemRoots, 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    std::vector<mqtt::TlsFilesProblem> problems;
    auto options = tlsOptions(broker, c.files);
    options.onTlsFilesProblem = [&](const mqtt::TlsFilesProblem& p) { problems.push_back(p); };
    const std::string outcome = firstAttempt(std::move(options));
    if (c.outcome.empty()) {
      EXPECT_TRUE(refusedForNoCertificate(outcome)) << c.what << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front().reason;
  }
  unsetenv("SSL_CERT_FILE");
  EXPECT_NE(broker.log().find("u'desk-a'"), std::string::npos) << broker.log();
}

// Over wss the TLS terminator in front of the broker asks for the certificate: the same files
// give the same answer as over mqtts.
TEST(SessionTls, OverSecureWebSocketsTheClientCertificateIsPresented) {
  Mosquitto broker({.websockets = true, .requireCertificate = true});
  const auto& certificates = broker.certificates();
  const auto client = certificates.makeClient("desk-ws");
  unsetenv("SSL_CERT_FILE");
  for (const bool withCertificate : {true, false}) {
    auto options = tlsOptions(broker, {certificates.caFile(), withCertificate ? client.cert : "",
                                       withCertificate ? client.key : ""});
    options.server = "wss://localhost:" + std::to_string(broker.wssPort()) + "/mqtt";
    const std::string outcome = firstAttempt(std::move(options));
    if (withCertificate) {
      EXPECT_EQ(outcome, "connected");
    } else {
      EXPECT_TRUE(refusedForNoCertificate(outcome)) << outcome;
    }
  }
}

// The files are read again for each connection: bad ones fail the attempts with one report,
// and a renewed certificate is what the next connection presents.
TEST(SessionTls, RenewedFilesAreUsedByTheNextConnectionAndAProblemIsReportedOncePerChange) {
  namespace fs = std::filesystem;
  Mosquitto broker({.tls = true, .requireCertificate = true});
  const auto& certificates = broker.certificates();
  const auto first = certificates.makeClient("desk-first");
  const auto second = certificates.makeClient("desk-second");
  const std::string cert = broker.dir() + "/live.pem";
  const std::string key = broker.dir() + "/live.key";
  const auto put = [](const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  put(first.cert, cert);
  put(first.key, key);

  std::vector<mqtt::TlsFilesProblem> problems;
  auto options = tlsOptions(broker, {certificates.caFile(), cert, key});
  options.onTlsFilesProblem = [&](const mqtt::TlsFilesProblem& p) { problems.push_back(p); };
  Session session(std::move(options));
  ASSERT_TRUE(session.connect());
  EXPECT_NE(broker.log().find("u'desk-first'"), std::string::npos);

  put(second.key, key);  // half renewed: the key no longer matches
  broker.stop();
  broker.start();
  runFor(session.io, 1500ms);  // the attempts at once and a second later fail
  EXPECT_NE(session.client.status(), mqtt::Status::connected);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].file, mqtt::TlsFile::keyFile);
  EXPECT_EQ(problems[0].path, key);
  EXPECT_EQ(problems[0].reason, "the key does not match the client certificate");

  put(second.cert, cert);
  ASSERT_TRUE(session.connected(5000ms)) << broker.log();
  EXPECT_NE(broker.log().find("u'desk-second'"), std::string::npos) << broker.log();
  EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
