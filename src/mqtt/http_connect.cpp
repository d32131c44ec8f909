#include "mqtt/http_connect.h"

#include <openssl/evp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/errors.h"
#include "mqtt/transport_detail.h"

namespace mqtt::detail {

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

// "HTTP/1.x 2xx ..." opens the tunnel; anything else is a refusal.
bool accepted(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.") && answer[8] == ' ' &&
         answer[9] == '2' && std::isdigit(static_cast<unsigned char>(answer[10])) &&
         std::isdigit(static_cast<unsigned char>(answer[11]));
}

}  // namespace

std::string httpConnectRequest(const Url& proxy, const std::string& host, const std::string& port) {
  std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user)
    request += "Proxy-Authorization: Basic " +
               base64(*proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
  return request + "\r\n";
}

asio::awaitable<std::error_code> httpConnect(tcp::socket& socket, const Url& proxy,
                                             const std::string& host, const std::string& port) {
  std::string request = httpConnectRequest(proxy, host, port);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), nothrow); ec)
    co_return ec;

  // Byte by byte up to the blank line: the answer is short, and a byte read too far would be
  // lost to the tunnel.
  std::string answer;
  char c = 0;
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= kMaxAnswer) co_return errc::proxy_failed;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), nothrow);
    if (ec) co_return ec;
    answer += c;
  }
  co_return accepted(answer) ? std::error_code{} : std::error_code{errc::proxy_failed};
}

}  // namespace mqtt::detail
