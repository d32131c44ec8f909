/*
 * Runs a real mosquitto as a child process, with certificates from openssl and socat as the TLS
 * end of wss. The Mosquitto constructor picks ports, writes the configuration into its temporary
 * directory and calls start, which waits until the listeners accept connections or throws. stop
 * ends the broker but leaves configuration, ports and socat in place, so a later start brings it
 * back at the same addresses. Subscriber runs mosquitto_sub and reads the messages out of its
 * standard output.
 */
#include "support/mosquitto.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

using namespace std::chrono_literals;

namespace testing_support {

namespace {

// The shell runs the command, and callers rely on it for redirection. Paths and names are mostly
// pasted in unquoted, so they must hold no spaces or shell characters.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& dir)
    : dir_(dir), ca_(dir + "/ca.pem"), cert_(dir + "/server.pem"), key_(dir + "/server.key") {
  const std::string ext = dir + "/server.ext";
  writeFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::string q = " >/dev/null 2>&1";
  // The CA comes first because it signs the server's request below; its key stays in the directory
  // for makeClient. -nodes leaves the keys unencrypted, so nothing stops to ask for a passphrase.
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=deckwarden-test-ca -keyout " +
      dir + "/ca.key -out " + ca_ + q);
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + key_ + " -out " + dir +
      "/server.csr" + q);
  run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + ca_ + " -CAkey " + dir +
      "/ca.key -CAcreateserial -extfile " + ext + " -out " + cert_ + q);
}

ClientFiles TestCertificates::makeClient(const std::string& name) const {
  const std::string base = dir_ + "/" + name;
  // Files are named after the client alone, so "ca" or "server" would overwrite the files made by
  // the constructor.
  ClientFiles files{base + ".pem", base + ".key", base + ".both.pem"};
  const std::string q = " >/dev/null 2>&1";
  // Elliptic-curve keys: quick to make, so each test can have its own.
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
      " -keyout " + files.key + " -out " + base + ".csr" + q);
  run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + ca_ + " -CAkey " + dir_ +
      "/ca.key -CAcreateserial -out " + files.cert + q);
  run("cat " + files.cert + " " + files.key + " > " + files.combined);
  return files;
}

std::string TestCertificates::makeUnrelatedCa(const std::string& name) const {
  const std::string base = dir_ + "/" + name;
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=" +
      name + " -keyout " + base + ".key -out " + base + ".pem >/dev/null 2>&1");
  return base + ".pem";
}

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)) {
  earlierLog_ = dir_.file("earlier.log");
  port_ = freeTcpPort();
  std::ostringstream conf;
  // Started as root, mosquitto would otherwise switch to an unprivileged user, who cannot enter a
  // directory made by mkdtemp. With persistence off, retained messages and sessions do not survive
  // a restart.
  conf << "user root\npersistence false\nlog_dest stdout\nlog_type all\n"
       << "connection_messages true\n";
  if (options_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwords = dir_.file("passwords");
    // Without -c, mosquitto_passwd updates a file that must already exist.
    writeFile(passwords, "");
    for (const auto& [user, password] : options_.users) {
      run("mosquitto_passwd -b " + passwords + " '" + user + "' '" + password +
          "' >/dev/null 2>&1");
    }
    conf << "allow_anonymous false\npassword_file " << passwords << "\n";
  }
  conf << "listener " << port_ << " 127.0.0.1\n";
  // socat needs a certificate for wss even when the broker has no TLS listener of its own.
  if (options_.tls || options_.websockets)
    certificates_ = std::make_unique<TestCertificates>(dir_.path());
  if (options_.websockets) {
    wsPort_ = freeTcpPort();
    wssPort_ = freeTcpPort();
    conf << "listener " << wsPort_ << " 127.0.0.1\nprotocol websockets\n";
  }
  if (options_.tls) {
    tlsPort_ = freeTcpPort();
    conf << "listener " << tlsPort_ << " 127.0.0.1\ncertfile " << certificates_->certFile()
         << "\nkeyfile " << certificates_->keyFile() << "\n";
    if (options_.requireCertificate) {
      conf << "cafile " << certificates_->caFile()
           << "\nrequire_certificate true\nuse_identity_as_username true\n";
    }
  }
  if (options_.unixSocket) {
    socketPath_ = dir_.file("broker.sock");
    conf << "listener 0 " << socketPath_ << "\n";
  }
  // Listener settings apply to the listener line above them, so any in extraConfig belong to the
  // last listener written, unless it opens one itself.
  conf << options_.extraConfig << "\n";
  writeFile(dir_.file("mosquitto.conf"), conf.str());
  start();
}

Mosquitto::~Mosquitto() {
  stop();
}

const std::string& Mosquitto::caFile() const {
  return certificates().caFile();
}

const TestCertificates& Mosquitto::certificates() const {
  if (!certificates_) throw std::logic_error("broker has no TLS listener");
  return *certificates_;
}

std::string Mosquitto::log() const {
  return readFile(earlierLog_) + (process_ ? process_->out() + process_->err() : std::string());
}

void Mosquitto::start() {
  if (process_) return;
  // stdbuf makes standard output line-buffered: written to a file it would otherwise come in
  // blocks, so log() would lag and the SIGKILL in stop() would lose the tail.
  process_ = std::make_unique<Process>(std::vector<std::string>{"stdbuf", "-oL", "mosquitto", "-v",
                                                                "-c", dir_.file("mosquitto.conf")});
  if (!waitForTcp("127.0.0.1", port_, 10s))
    throw std::runtime_error("mosquitto did not start:\n" + log());
  if (wsPort_ && !waitForTcp("127.0.0.1", wsPort_, 10s)) throw std::runtime_error("no ws listener");
  if (tlsPort_ && !waitForTcp("127.0.0.1", tlsPort_, 10s))
    throw std::runtime_error("no tls listener");
  // The broker opens its listeners in turn, so the TCP one answering says nothing of the socket.
  if (!socketPath_.empty() && !waitForUnixSocket(socketPath_, 10s))
    throw std::runtime_error("no unix socket listener");
  // Still set after a stop, since stop() leaves socat running, so a restart does not launch a
  // second one on the same port. A port of 0 means that listener was not asked for.
  if (wssPort_ && !terminator_) {
    terminator_ = std::make_unique<Process>(std::vector<std::string>{
        "socat",
        "OPENSSL-LISTEN:" + std::to_string(wssPort_) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
            certificates_->certFile() + ",key=" + certificates_->keyFile() +
            (options_.requireCertificate ? ",verify=1,cafile=" + certificates_->caFile()
                                         : std::string(",verify=0")),
        "TCP:127.0.0.1:" + std::to_string(wsPort_)});
    if (!waitForTcp("127.0.0.1", wssPort_, 10s)) throw std::runtime_error("socat did not start");
  }
}

void Mosquitto::stop() {
  if (!process_) return;
  process_->kill();
  {
    std::ofstream earlier(earlierLog_, std::ios::binary | std::ios::app);
    for (const std::string& file : {process_->outFile(), process_->errFile()}) {
      std::ifstream in(file, std::ios::binary);
      // Inserting an empty rdbuf sets failbit on `earlier`, and the file after it would then not
      // be written.
      if (in.peek() != std::ifstream::traits_type::eof()) earlier << in.rdbuf();
    }
  }
  // Comes after the copy, because destroying the Process deletes its output files.
  process_.reset();
}

Subscriber::Subscriber(int port, const std::string& topic) {
  static int counter = 0;
  // A broker drops a client when another connects with the same ID, so the process ID and a
  // counter keep subscribers apart. The wait below needs -d, which prints the SUBACK line.
  process_ = std::make_unique<Process>(std::vector<std::string>{
      "stdbuf", "-oL", "mosquitto_sub", "-d", "-v", "-h", "127.0.0.1", "-p", std::to_string(port),
      "-t", topic, "-i",
      "test-subscriber-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)});
  if (!process_->waitForOutText("received SUBACK", 10s)) {
    throw std::runtime_error("subscriber not confirmed: " + process_->out() + process_->err());
  }
}

std::vector<std::string> Subscriber::messages() const {
  std::vector<std::string> result;
  std::istringstream in(process_->out());
  std::string line;
  while (std::getline(in, line)) {
    // -d interleaves the client's own protocol trace with the messages.
    if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed (mid", 0) == 0) continue;
    result.push_back(line);
  }
  return result;
}

bool Subscriber::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts everything received since the subscription, not since the last call.
  return eventually([&] { return messages().size() >= count; }, timeout);
}

}  // namespace testing_support
