/*
 * Talks a proxy through the SOCKS5 exchange on a socket that is already connected, leaving it
 * ready for the broker's own bytes. The two sides take strict turns: greeting and choice of
 * method, a login if the proxy chose one, then the CONNECT request and its reply. The first
 * failure ends the exchange and is returned as the result. Every read asks for an exact number of
 * bytes, so nothing that follows the proxy's reply is taken from the socket.
 */
#include "mqtt/socks5.h"

#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/errors.h"
#include "mqtt/nothrow.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
// The login exchange carries a version number of its own, which is not the protocol's 5.
constexpr std::uint8_t kUserPasswordVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1, kDomainName = 3, kIpv6 = 4;

asio::awaitable<base::Result<>> send(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), nothrow);
  if (ec) co_return std::error_code(ec);
  co_return base::Result<>();
}

// Completes only when all `size` bytes have arrived; a proxy that closes early gives an
// end-of-file error, so callers never examine a half-filled buffer.
asio::awaitable<base::Result<>> receive(tcp::socket& socket, std::uint8_t* data, std::size_t size) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data, size), nothrow);
  if (ec) co_return std::error_code(ec);
  co_return base::Result<>();
}

// The length goes into a single byte, so callers must limit `text` to 255 bytes first: 256 would
// be written as 0.
void appendString(std::vector<std::uint8_t>& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// The CONNECT request: version, command, reserved, then the destination as address type,
// address and port.
std::optional<std::vector<std::uint8_t>> connectRequest(const std::string& host,
                                                        const std::string& port) {
  std::vector<std::uint8_t> out{kVersion, kConnect, 0};
  boost::system::error_code ec;
  // Parsing decides the address type: what is not an IP literal counts as a name and is left to
  // the proxy to resolve.
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    out.push_back(kIpv4);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!ec && address.is_v6()) {
    out.push_back(kIpv6);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255) return std::nullopt;
    out.push_back(kDomainName);
    appendString(out, host);
  }
  unsigned long number = port.empty() ? 0 : std::stoul(port);
  // The port goes high byte first: 1883 becomes 7, 91 (7 * 256 + 91).
  out.push_back(static_cast<std::uint8_t>(number >> 8));
  out.push_back(static_cast<std::uint8_t>(number & 0xff));
  return out;
}

}  // namespace

asio::awaitable<base::Result<>> socks5Connect(tcp::socket& socket, const Url& proxy,
                                              const std::string& host, const std::string& port) {
  const bool withCredentials = proxy.user.has_value();
  std::string user = proxy.user.value_or("");
  std::string password = proxy.password.value_or("");
  // These limits are checked, and the request is built, before the first write, so input that
  // cannot be encoded fails without a byte reaching the proxy.
  if (withCredentials && (user.size() > 255 || password.size() > 255)) co_return errc::proxy_failed;
  auto request = connectRequest(host, port);
  if (!request) co_return errc::proxy_failed;

  // Version, number of methods, then the methods: 5, 2, 0, 2 with credentials and 5, 1, 0 without.
  std::vector<std::uint8_t> greeting{kVersion};
  if (withCredentials)
    greeting.insert(greeting.end(), {2, kNoAuthentication, kUserPassword});
  else
    greeting.insert(greeting.end(), {1, kNoAuthentication});
  if (auto sent = co_await send(socket, greeting); !sent) co_return sent;

  std::array<std::uint8_t, 2> choice{};
  if (auto read = co_await receive(socket, choice.data(), choice.size()); !read) co_return read;
  if (choice[0] != kVersion) co_return errc::proxy_failed;
  if (choice[1] == kNoAcceptableMethod) co_return socksNoLoginMethod();
  // A proxy offered both methods may still choose no authentication, and the login is then
  // skipped. One that chooses a login it was not offered ends in the branch below.
  if (choice[1] == kUserPassword && withCredentials) {
    std::vector<std::uint8_t> login{kUserPasswordVersion};
    appendString(login, user);
    appendString(login, password);
    if (auto sent = co_await send(socket, login); !sent) co_return sent;
    std::array<std::uint8_t, 2> status{};
    if (auto read = co_await receive(socket, status.data(), status.size()); !read) co_return read;
    if (status[1] != 0) co_return socksLoginRefused();
  } else if (choice[1] != kNoAuthentication) {
    co_return errc::proxy_failed;
  }

  if (auto sent = co_await send(socket, *request); !sent) co_return sent;

  // Reply: version, status, reserved, then the bound address, whose length its type gives.
  std::array<std::uint8_t, 4> head{};
  if (auto read = co_await receive(socket, head.data(), head.size()); !read) co_return read;
  if (head[0] != kVersion) co_return errc::proxy_failed;
  if (head[1] != 0) co_return socksRefusal(head[1]);
  std::size_t rest = 0;
  if (head[3] == kIpv4) {
    rest = 4 + 2;
  } else if (head[3] == kIpv6) {
    rest = 16 + 2;
  } else if (head[3] == kDomainName) {
    std::uint8_t length = 0;
    if (auto read = co_await receive(socket, &length, 1); !read) co_return read;
    rest = length + 2u;
  } else {
    co_return errc::proxy_failed;
  }
  // Large enough for the longest case, a 255-byte name and the 2-byte port. The bound address is
  // not used, but it must be read off the socket, or it would be taken for the broker's first
  // bytes.
  std::array<std::uint8_t, 257> bound{};
  co_return co_await receive(socket, bound.data(), rest);
}

}  // namespace mqtt::detail
