// Streams to real peers: mosquitto on each of its listeners, microsocks, tinyproxy and socat.
// Each test opens a stream and exchanges a raw MQTT CONNECT and CONNACK over it.
#include "mqtt/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "mqtt/errors.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::Mosquitto;
using testing_support::MosquittoOptions;
using testing_support::Process;
using testing_support::TempDir;
using Variables = std::map<std::string, std::string>;

// CONNECT at level 4, clean session, keep-alive 30 s, empty client identifier.
const std::vector<std::uint8_t> kConnect{0x10, 0x0C, 0x00, 0x04, 'M',  'Q',  'T',
                                         'T',  0x04, 0x02, 0x00, 0x1E, 0x00, 0x00};
const std::vector<std::uint8_t> kAccepted{0x20, 0x02, 0x00, 0x00};

mqtt::Environment environmentOf(Variables variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

struct Exchange {
  std::error_code error;              // from opening the stream or the exchange
  std::vector<std::uint8_t> reply;    // the broker's first four bytes
  std::chrono::milliseconds elapsed;  // time spent opening
};

asio::awaitable<Exchange> exchange(mqtt::Url url, mqtt::Environment environment,
                                   std::chrono::milliseconds timeout, std::size_t chunk) {
  auto start = std::chrono::steady_clock::now();
  auto opened = co_await mqtt::openStream(url, environment, mqtt::Deadline{start + timeout});
  Exchange result{opened.error(),
                  {},
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
  if (!opened) co_return result;
  const std::unique_ptr<mqtt::Stream> stream = std::move(*opened);
  if (!stream) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    co_return result;
  }
  if ((result.error = (co_await stream->write(kConnect)).error())) co_return result;
  std::array<std::uint8_t, 4> buffer{};
  while (result.reply.size() < buffer.size()) {
    const auto read = co_await stream->readSome(
        std::span(buffer).first(std::min(chunk, buffer.size() - result.reply.size())));
    if ((result.error = read.error())) break;
    result.reply.insert(result.reply.end(), buffer.begin(), buffer.begin() + *read);
  }
  stream->close();
  co_return result;
}

// Opens `url`, sends CONNECT and reads the CONNACK `chunk` bytes at a time at most, all on one
// io_context.
Exchange mqttHandshake(const std::string& text, Variables variables = {},
                       std::chrono::milliseconds timeout = 5s, std::size_t chunk = 4) {
  auto url = mqtt::parseUrl(text);
  if (!url) {
    ADD_FAILURE() << "unparsable " << text;
    return {};
  }
  asio::io_context io;
  auto future = asio::co_spawn(
      io, exchange(*url, environmentOf(std::move(variables)), timeout, chunk), asio::use_future);
  io.run();
  return future.get();
}

std::string local(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// OpenSSL reads SSL_CERT_FILE whenever a context loads its default paths, so each test
// trusts its own broker's CA.
void trustCa(const Mosquitto& broker) {
  setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
}

TEST(Transport, PlainTcpUnderEachSpelling) {
  Mosquitto broker;
  for (const char* scheme : {"tcp", "mqtt", "TCP"}) {
    auto result = mqttHandshake(std::string(scheme) + "://" + local(broker.port()));
    EXPECT_FALSE(result.error) << scheme << ": " << result.error.message();
    EXPECT_EQ(result.reply, kAccepted) << scheme;
  }
  auto byName = mqttHandshake("tcp://localhost:" + std::to_string(broker.port()));
  EXPECT_FALSE(byName.error) << byName.error.message();
  EXPECT_EQ(byName.reply, kAccepted);
}

TEST(Transport, UnixSocketFromPathOrHost) {
  Mosquitto broker({.unixSocket = true});
  auto fromPath = mqttHandshake("unix://" + broker.socketPath());
  EXPECT_FALSE(fromPath.error) << fromPath.error.message();
  EXPECT_EQ(fromPath.reply, kAccepted);

  // A relative socket name stands in the host part.
  std::string folder = broker.socketPath().substr(0, broker.socketPath().rfind('/'));
  std::string name = broker.socketPath().substr(folder.size() + 1);
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(folder.c_str()), 0);
  auto fromHost = mqttHandshake("unix://" + name);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_FALSE(fromHost.error) << fromHost.error.message();
  EXPECT_EQ(fromHost.reply, kAccepted);

  EXPECT_TRUE(mqttHandshake("unix://" + broker.socketPath() + ".missing").error);
}

TEST(Transport, SchemesThatCannotConnect) {
  struct Case {
    std::string url;
    std::error_code error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1883", mqtt::errc::unknown_protocol},
      {"quic://127.0.0.1:1883", mqtt::errc::unknown_protocol},
      {"tcp://127.0.0.1", mqtt::errc::missing_port},
      {"tcp://", mqtt::errc::missing_port},
      {"ssl://localhost", mqtt::errc::missing_port},
      {"mqtts://localhost", mqtt::errc::missing_port},
  };
  for (const auto& c : cases) EXPECT_EQ(mqttHandshake(c.url).error, c.error) << c.url;
}

TEST(Transport, TcpRefusedIsAnErrorNotATimeout) {
  auto result = mqttHandshake("tcp://" + local(testing_support::freeTcpPort()));
  EXPECT_EQ(result.error, std::errc::connection_refused) << result.error.message();
}

TEST(Transport, TlsVerifiesTheBrokerAgainstTheSystemRoots) {
  Mosquitto broker({.tls = true});
  std::string port = std::to_string(broker.tlsPort());

  // Without the test CA among the trusted roots, nothing verifies.
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  EXPECT_TRUE(mqttHandshake("ssl://localhost:" + port).error);

  trustCa(broker);
  for (const char* scheme : {"ssl", "tls", "mqtts", "tcps", "mqtt+ssl"}) {
    auto result = mqttHandshake(std::string(scheme) + "://localhost:" + port);
    EXPECT_FALSE(result.error) << scheme << ": " << result.error.message();
    EXPECT_EQ(result.reply, kAccepted) << scheme;
  }
  // An IP literal is checked against the certificate's IP addresses.
  auto byAddress = mqttHandshake("ssl://127.0.0.1:" + port);
  EXPECT_FALSE(byAddress.error) << byAddress.error.message();
  EXPECT_EQ(byAddress.reply, kAccepted);
}

TEST(Transport, TlsRefusesAHostTheCertificateDoesNotName) {
  // A TLS terminator on 127.0.0.2 in front of the broker, with a certificate that names only
  // "localhost" and 127.0.0.1.
  Mosquitto broker;
  TempDir dir;
  testing_support::TestCertificates certificates(dir.path());
  setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);
  int port = testing_support::freeTcpPort();
  Process terminator({"socat",
                      "OPENSSL-LISTEN:" + std::to_string(port) +
                          ",bind=127.0.0.2,reuseaddr,fork,verify=0,cert=" +
                          certificates.certFile() + ",key=" + certificates.keyFile(),
                      "TCP:" + local(broker.port())});
  ASSERT_TRUE(testing_support::waitForTcp("127.0.0.2", port, 10s));

  auto result = mqttHandshake("ssl://127.0.0.2:" + std::to_string(port));
  EXPECT_NE(result.error.message().find("certificate verify failed"), std::string::npos)
      << result.error.message();
  EXPECT_TRUE(result.reply.empty());
}

TEST(Transport, WebSocketWithAndWithoutPath) {
  Mosquitto broker({.websockets = true});
  for (std::string path : {"", "/", "/mqtt", "/mqtt?client=1"}) {
    auto result = mqttHandshake("ws://" + local(broker.wsPort()) + path);
    EXPECT_FALSE(result.error) << path << ": " << result.error.message();
    EXPECT_EQ(result.reply, kAccepted) << path;
  }
  // A message read in pieces: the rest of the CONNACK waits for the next read.
  auto byteByByte = mqttHandshake("ws://" + local(broker.wsPort()), {}, 5s, 1);
  EXPECT_FALSE(byteByByte.error) << byteByByte.error.message();
  EXPECT_EQ(byteByByte.reply, kAccepted);

  // User information in the address does not stand in the way.
  auto withUser = mqttHandshake("ws://user:pw@" + local(broker.wsPort()) + "/mqtt");
  EXPECT_EQ(withUser.reply, kAccepted);
}

TEST(Transport, SecureWebSocketThroughATlsTerminator) {
  Mosquitto broker({.websockets = true, .tls = true});
  trustCa(broker);
  auto result = mqttHandshake("wss://localhost:" + std::to_string(broker.wssPort()) + "/mqtt");
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.reply, kAccepted);

  // Trusting another authority: the reason says what is wrong with the certificate, as over
  // plain TLS.
  TempDir dir;
  testing_support::TestCertificates others(dir.path());
  setenv("SSL_CERT_FILE", others.caFile().c_str(), 1);
  auto untrusted = mqttHandshake("wss://localhost:" + std::to_string(broker.wssPort()) + "/mqtt");
  EXPECT_EQ(mqtt::failureReason(untrusted.error),
            "certificate verify failed: unable to get local issuer certificate");
}

// A TCP socket listening on a free loopback port; sets `port`.
int listenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "cannot listen";
  port = ntohs(address.sin_port);
  return fd;
}

// A listener that completes TCP handshakes in the kernel but never accepts, so a TLS or
// WebSocket opening handshake is never answered.
class SilentListener {
 public:
  SilentListener() : fd_(listenOnLoopback(port_)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// A listener whose queue of connections not yet accepted is full, so that the kernel drops
// every SYN that comes next: a connection to it stays pending, as to a host that is gone.
class FullListener {
 public:
  FullListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)), queued_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(queued_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      ADD_FAILURE() << "cannot fill a listener's queue";
    port_ = ntohs(address.sin_port);
  }
  ~FullListener() {
    ::close(queued_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int queued_ = -1;
  int port_ = 0;
};

// A listener that accepts one connection and keeps what comes until the end of an HTTP
// request's header, then closes it unanswered: the request exactly as it left the client.
class RequestCapture {
 public:
  RequestCapture() : fd_(listenOnLoopback(port_)), thread_([this] { capture(); }) {}
  ~RequestCapture() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that nobody answered
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Once the client has given up: what it sent.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void capture() {
    const int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return;
    std::array<char, 1024> buffer{};
    while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 64 * 1024) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      request_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(peer);
  }

  int port_ = 0;
  int fd_ = -1;
  std::string request_;  // written by the thread until it ends
  std::thread thread_;
};

// User information in a WebSocket address never leaves the client: not in the request
// target, not in the Host header, not as an Authorization header.
TEST(Transport, WebSocketRequestCarriesNoUserInformation) {
  RequestCapture capture;
  const std::string hostAndPort = local(capture.port());
  const auto result = mqttHandshake("ws://deckuser:s3cretpass@" + hostAndPort + "/mqtt?c=1");
  EXPECT_TRUE(result.error);  // nobody answers
  const std::string request = capture.request();
  EXPECT_TRUE(request.starts_with("GET /mqtt?c=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: " + hostAndPort + "\r\n"), std::string::npos) << request;
  // The pair in clear, and as basic authentication would carry it.
  for (const char* secret : {"deckuser", "s3cretpass", "ZGVja3VzZXI6czNjcmV0cGFzcw"})
    EXPECT_EQ(request.find(secret), std::string::npos) << secret << " in " << request;
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("authorization:"), std::string::npos) << request;
}

TEST(Transport, HandshakesThatNeverAnswerEndAtTheDeadline) {
  SilentListener silent;
  FullListener full;
  struct Case {
    std::string url;
    Variables environment;
  };
  const Case cases[] = {
      // A TCP connection still pending when the deadline passes: a time-out, not a failure of
      // its own.
      {"tcp://" + local(full.port()), {}},
      {"ssl://" + local(silent.port()), {}},
      {"ws://" + local(silent.port()), {}},
      {"wss://" + local(silent.port()), {}},
      // A SOCKS5 proxy that never answers its greeting.
      {"tcp://127.0.0.1:1883", {{"all_proxy", "socks5://" + local(silent.port())}}},
  };
  // The attempt's time includes reading the system's trusted roots, which under emulation on a
  // loaded machine alone can take seconds; without the deadline it would never end at all.
  const auto bound = testing_support::underEmulation() ? 20s : 3s;
  for (const auto& c : cases) {
    auto result = mqttHandshake(c.url, c.environment, 300ms);
    EXPECT_EQ(result.error, mqtt::errc::connect_timeout) << c.url << ": " << result.error.message();
    EXPECT_GE(result.elapsed, 290ms) << c.url;
    EXPECT_LT(result.elapsed, bound) << c.url;
  }
}

// close() from another task ends a read that waits for bytes the broker never sends (it
// sends nothing before CONNECT).
TEST(Transport, CloseEndsAPendingRead) {
  Mosquitto broker({.websockets = true, .tls = true});
  trustCa(broker);
  for (std::string url : {"tcp://" + local(broker.port()), "ws://" + local(broker.wsPort()),
                          "ssl://localhost:" + std::to_string(broker.tlsPort()),
                          "wss://localhost:" + std::to_string(broker.wssPort())}) {
    asio::io_context io;
    auto read = [&]() -> asio::awaitable<std::error_code> {
      auto opened = co_await mqtt::openStream(*mqtt::parseUrl(url), environmentOf({}),
                                              mqtt::Deadline::after(5s));
      if (!opened) co_return opened.error();
      mqtt::Stream& stream = **opened;
      asio::steady_timer timer(io, 100ms);
      timer.async_wait([&](boost::system::error_code) { stream.close(); });
      std::array<std::uint8_t, 16> buffer{};
      const auto read = co_await stream.readSome(buffer);
      co_return read ? std::make_error_code(std::errc::protocol_error) : read.error();
    };
    auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(io, read(), asio::use_future);
    io.run();
    std::error_code error = future.get();
    EXPECT_TRUE(error) << url;
    EXPECT_NE(error, std::errc::protocol_error) << url << ": read returned bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << url;
  }
}

class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extra = {})
      : port_(testing_support::freeTcpPort()), process_([&] {
          std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p",
                                        std::to_string(port_)};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        }()) {
    if (!testing_support::waitForTcp("127.0.0.1", port_, 10s)) ADD_FAILURE() << "no microsocks";
  }
  int port() const { return port_; }

 private:
  int port_;
  Process process_;
};

// The proxies' outgoing connections leave from an address of their own, so the broker's log
// shows that the stream went through the proxy.
bool connectedFrom(const Mosquitto& broker, const std::string& address, std::size_t count) {
  return testing_support::eventually(
      [&] {
        std::string log = broker.log();
        std::size_t found = 0;
        // The WebSocket listener names IPv4 peers in their IPv6-mapped form.
        for (std::string prefix : {"", "::ffff:"}) {
          std::string needle = "New client connected from " + prefix + address + ":";
          for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++found;
        }
        return found >= count;
      },
      2s);
}

TEST(Transport, Socks5ProxyCarriesTcpTlsAndWebSocket) {
  Mosquitto broker({.websockets = true, .tls = true});
  trustCa(broker);
  testing_support::LoopbackLease outgoing;
  Microsocks proxy({"-b", outgoing.address()});
  Variables environment{{"all_proxy", "socks5://" + local(proxy.port())}};
  auto tcp = mqttHandshake("tcp://" + local(broker.port()), environment);
  EXPECT_FALSE(tcp.error) << tcp.error.message();
  EXPECT_EQ(tcp.reply, kAccepted);
  EXPECT_TRUE(connectedFrom(broker, outgoing.address(), 1)) << broker.log();

  // The proxy resolves the name; TLS still verifies "localhost" end to end.
  environment["ALL_PROXY"] = "socks5h://" + local(proxy.port());
  auto tls = mqttHandshake("ssl://localhost:" + std::to_string(broker.tlsPort()), environment);
  EXPECT_FALSE(tls.error) << tls.error.message();
  EXPECT_EQ(tls.reply, kAccepted);
  EXPECT_TRUE(connectedFrom(broker, outgoing.address(), 2)) << broker.log();

  auto ws = mqttHandshake("ws://" + local(broker.wsPort()) + "/mqtt",
                          {{"HTTP_PROXY", "socks5://" + local(proxy.port())}});
  EXPECT_FALSE(ws.error) << ws.error.message();
  EXPECT_EQ(ws.reply, kAccepted);
  EXPECT_TRUE(connectedFrom(broker, outgoing.address(), 3)) << broker.log();
}

TEST(Transport, Socks5ProxyWithAuthentication) {
  Mosquitto broker;
  Microsocks proxy({"-u", "deck", "-P", "p@ss word"});
  std::string target = "tcp://" + local(broker.port());

  auto good =
      mqttHandshake(target, {{"all_proxy", "socks5://deck:p%40ss%20word@" + local(proxy.port())}});
  EXPECT_FALSE(good.error) << good.error.message();
  EXPECT_EQ(good.reply, kAccepted);

  // The proxy's own answer is the reason a user reads.
  const std::string at = "the proxy at " + local(proxy.port()) + " answered: ";
  const struct {
    std::string proxyUrl;
    std::string target;
    std::string reason;
  } refusals[] = {
      {"socks5://" + local(proxy.port()), target, at + "no acceptable login method"},
      {"socks5://deck:wrong@" + local(proxy.port()), target, at + "user name or password refused"},
      {"socks5://deck:p%40ss%20word@" + local(proxy.port()),
       "tcp://" + local(testing_support::freeTcpPort()), at + "connection refused"},
  };
  for (const auto& r : refusals) {
    auto refused = mqttHandshake(r.target, {{"all_proxy", r.proxyUrl}});
    EXPECT_EQ(mqtt::failureReason(refused.error, local(proxy.port())), r.reason) << r.proxyUrl;
  }
}

TEST(Transport, NoProxyBypassesAProxyThatIsDown) {
  Mosquitto broker;
  int deadProxy = testing_support::freeTcpPort();
  Variables environment{{"all_proxy", "socks5://" + local(deadProxy)}};
  std::string target = "tcp://" + local(broker.port());

  EXPECT_EQ(mqttHandshake(target, environment).error, std::errc::connection_refused);
  for (const char* list : {"127.0.0.1", "other.example, 127.0.0.1", "*"}) {
    environment["NO_PROXY"] = list;
    auto bypassed = mqttHandshake(target, environment);
    EXPECT_FALSE(bypassed.error) << list << ": " << bypassed.error.message();
    EXPECT_EQ(bypassed.reply, kAccepted) << list;
  }
}

class Tinyproxy {
 public:
  explicit Tinyproxy(int connectPort, const std::string& extraConfig = "")
      : port_(testing_support::freeTcpPort()) {
    std::ofstream(dir_.file("tinyproxy.conf"))
        << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << connectPort
        << "\nTimeout 30\nLogLevel Info\nMaxClients 10\n"
        << extraConfig;
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
    if (!testing_support::waitForTcp("127.0.0.1", port_, 10s)) ADD_FAILURE() << "no tinyproxy";
  }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

TEST(Transport, HttpConnectProxyCarriesWebSocket) {
  Mosquitto broker({.websockets = true});
  testing_support::LoopbackLease outgoing;
  Tinyproxy proxy(broker.wsPort(), "BasicAuth deck secret\nBind " + outgoing.address() + "\n");
  std::string target = "ws://" + local(broker.wsPort()) + "/mqtt";

  auto good = mqttHandshake(target, {{"http_proxy", "http://deck:secret@" + local(proxy.port())}});
  EXPECT_FALSE(good.error) << good.error.message();
  EXPECT_EQ(good.reply, kAccepted);
  EXPECT_TRUE(connectedFrom(broker, outgoing.address(), 1)) << broker.log();

  const std::string at = "the proxy at " + local(proxy.port()) + " answered: ";
  auto unauthorised = mqttHandshake(target, {{"http_proxy", "http://" + local(proxy.port())}});
  EXPECT_EQ(mqtt::failureReason(unauthorised.error, local(proxy.port())),
            at + "407 Proxy Authentication Required");

  // The proxy allows CONNECT only to the ws port.
  auto forbidden = mqttHandshake("ws://" + local(broker.port()),
                                 {{"HTTP_PROXY", "http://deck:secret@" + local(proxy.port())}});
  EXPECT_EQ(mqtt::failureReason(forbidden.error, local(proxy.port())), at + "403 Forbidden");
}

}  // namespace
