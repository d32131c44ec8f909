// A real mosquitto broker for tests, on free loopback ports, and an independent subscriber.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// A client certificate and its key, apart and in one file.
struct ClientFiles {
  std::string cert, key, combined;
};

// A test CA and a server certificate for "localhost" and 127.0.0.1, made with openssl.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& dir);
  const std::string& caFile() const { return ca_; }
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }

  // A client certificate for the common name `name`, signed by the CA, in files named after it.
  ClientFiles makeClient(const std::string& name) const;
  // A self-signed CA that signed nothing here, named `name`; its certificate file.
  std::string makeUnrelatedCa(const std::string& name) const;

 private:
  std::string dir_, ca_, cert_, key_;
};

struct MosquittoOptions {
  bool websockets = false;  // a ws listener (wsPort) and a TLS terminator in front of it (wssPort)
  bool tls = false;         // a TLS listener (tlsPort) with the test CA's certificate
  // On the TLS listener: clients must present a certificate of the test CA, whose common name
  // is then their user name (the log shows it as u'NAME'); the wss terminator asks for one too.
  bool requireCertificate = false;
  bool unixSocket = false;                   // a Unix-domain listener (socketPath)
  std::map<std::string, std::string> users;  // user -> password; none allows anonymous clients
  std::string extraConfig;                   // appended to the configuration
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();

  int port() const { return port_; }  // plain TCP on 127.0.0.1
  int wsPort() const { return wsPort_; }
  int wssPort() const { return wssPort_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& socketPath() const { return socketPath_; }
  const std::string& caFile() const;  // the CA that signed the TLS certificate
  const TestCertificates& certificates() const;
  const std::string& dir() const { return dir_.path(); }

  // Its verbose log so far, across restarts; it names each client "as ID (p2, c1, k30)" and
  // each PUBLISH with its q and r flags.
  std::string log() const;

  void stop();
  void start();  // on the same ports
  bool running() const { return process_ != nullptr; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  MosquittoOptions options_;
  TempDir dir_;
  std::unique_ptr<TestCertificates> certificates_;
  int port_ = 0, wsPort_ = 0, wssPort_ = 0, tlsPort_ = 0;
  std::string socketPath_;
  // The logs of the broker's earlier runs, on disk: a broker that logs every packet and is
  // restarted for days would otherwise grow the test's own memory.
  std::string earlierLog_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Process> terminator_;
};

// mosquitto_sub -v on one topic; constructed once the broker has confirmed the subscription.
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic);
  // Received messages as "topic payload", in order.
  std::vector<std::string> messages() const;
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
