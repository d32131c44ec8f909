#include "mqtt/http_connect.h"

#include <cctype>
#include <optional>

#include <openssl/evp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/host.h"
#include "mqtt/errors.h"
#include "mqtt/nothrow.h"

namespace mqtt::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxAnswer = 16 * 1024;

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The status of an answer "HTTP/1.x NNN ...", or none when the answer is not HTTP.
std::optional<int> statusOf(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return std::nullopt;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

}  // namespace

std::string httpConnectRequest(const Url& proxy, const std::string& host, const std::string& port) {
  const std::string authority = base::hostAndPort(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user)
    request += "Proxy-Authorization: Basic " +
               base64(*proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
  return request + "\r\n";
}

asio::awaitable<base::Result<>> httpConnect(tcp::socket& socket, const Url& proxy,
                                            const std::string& host, const std::string& port) {
  std::string request = httpConnectRequest(proxy, host, port);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), nothrow); ec)
    co_return std::error_code(ec);

  // Byte by byte up to the blank line: the answer is short, and a byte read too far would be
  // lost to the tunnel.
  std::string answer;
  char c = 0;
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= kMaxAnswer) co_return errc::proxy_failed;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), nothrow);
    if (ec) co_return std::error_code(ec);
    answer += c;
  }
  // A 2xx status opens the tunnel; any other is the proxy's refusal, in its words.
  const std::optional<int> status = statusOf(answer);
  if (!status || *status < 100) co_return errc::proxy_failed;
  if (*status / 100 == 2) co_return base::Result<>();
  co_return httpProxyRefusal(*status);
}

}  // namespace mqtt::detail
