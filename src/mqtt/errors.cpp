/*
 * Packs each failure into a std::error_code: an integer plus one of six file-local categories that
 * says how to read it. The small factory functions choose the category and encode the integer; the
 * text is built only when message() is called. failureReason then picks the user's wording by
 * looking at which category a code belongs to. Categories compare by address, so each has a single
 * instance that all its codes share.
 */
#include "mqtt/errors.h"

#include <cctype>
#include <cstring>
#include <string>

#include <openssl/x509.h>

#include <boost/asio/error.hpp>

namespace mqtt {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt"; }
  std::string message(int value) const override {
    // Without a default label, a compiler's switch warning can point out an errc that has no text;
    // a number outside the enum reaches the last return.
    switch (static_cast<errc>(value)) {
      case errc::no_servers:
        return "no servers defined to connect to";
      case errc::unknown_protocol:
        return "unknown protocol";
      case errc::missing_port:
        return "missing port in address";
      case errc::publish_timeout:
        return "publish was broken by timeout";
      case errc::not_connected:
        return "not connected to the broker";
      case errc::connect_timeout:
        return "connection attempt timed out";
      case errc::connection_refused:
        return "connection refused by the broker";
      case errc::protocol_error:
        return "the broker sent a malformed or unexpected packet";
      case errc::proxy_failed:
        return "the proxy refused the connection";
      case errc::packet_too_large:
        return "packet too large";
      case errc::ping_timeout:
        return "the broker did not answer the ping in time";
      case errc::superseded:
        return "superseded by a newer message on the same topic";
      case errc::queue_full:
        return "too many messages waiting to be written";
      case errc::not_acknowledged:
        return "the broker did not acknowledge it";
      case errc::puback_timeout:
        return "the broker did not acknowledge a message in time";
    }
    return "unknown mqtt error";
  }
};

// The value is the CONNACK return code itself; one without a text here, such as 6, reads "refused
// with return code 6".
class ConnackCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt connack"; }
  std::string message(int value) const override {
    switch (value) {
      case 1:
        return "unacceptable protocol version";
      case 2:
        return "identifier rejected";
      case 3:
        return "server unavailable";
      case 4:
        return "bad user name or password";
      case 5:
        return "not authorised";
    }
    return "refused with return code " + std::to_string(value);
  }
};

const char* packetName(int type) {
  static constexpr const char* names[] = {"packet of reserved type 0",
                                          "CONNECT",
                                          "CONNACK",
                                          "PUBLISH",
                                          "PUBACK",
                                          "PUBREC",
                                          "PUBREL",
                                          "PUBCOMP",
                                          "SUBSCRIBE",
                                          "SUBACK",
                                          "UNSUBSCRIBE",
                                          "UNSUBACK",
                                          "PINGREQ",
                                          "PINGRESP",
                                          "DISCONNECT",
                                          "packet of reserved type 15"};
  // The mask keeps the index within the sixteen names and drops kUnexpected, so 24 (16 + 8) still
  // finds "SUBSCRIBE".
  return names[type & 0x0F];
}

// The packet's type in the low four bits; kUnexpected set for a kind a client never receives.
constexpr int kUnexpected = 16;

// One integer carries both the packet type and the kind of fault: 9 reads "the broker sent a
// malformed SUBACK", 24 reads "the broker sent a SUBSCRIBE, which a client never receives".
class PacketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt packet"; }
  std::string message(int value) const override {
    if (value & kUnexpected) {
      const std::string name = packetName(value);
      // Of the names in the table, just UNSUBSCRIBE and UNSUBACK begin with a vowel sound and need
      // "an".
      return (name.starts_with("UNSUB") ? "the broker sent an " : "the broker sent a ") + name +
             ", which a client never receives";
    }
    return std::string("the broker sent a malformed ") + packetName(value);
  }
};

class CertificateCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int value) const override {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(value);
  }
};

// Holds an errno number under a category of its own, which is what isProxyUnreachable recognises.
class ProxyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  std::string message(int value) const override { return std::strerror(value); }
  // Mapping to the generic category makes such a code compare equal to the std::errc of the same
  // number, so socketReason's tests work on it unchanged.
  std::error_condition default_error_condition(int value) const noexcept override {
    return {value, std::generic_category()};
  }
};

// Values 1 to 255 are SOCKS5 reply codes, then the two login refusals, then HTTP statuses
// from kHttpBase up.
constexpr int kSocksNoLoginMethod = 256, kSocksLoginRefused = 257, kHttpBase = 1000;

std::string socksReplyText(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "reply code " + std::to_string(code);
}

std::string httpStatusText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 407:
      return "407 Proxy Authentication Required";
    case 408:
      return "408 Request Timeout";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
  }
  return "HTTP status " + std::to_string(status);
}

// Three ranges share one integer, so the two login values and the HTTP range are tested before the
// rest is read as a SOCKS5 reply: 5 is "connection refused", 1407 is "407 Proxy Authentication
// Required".
class ProxyAnswerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "proxy answer"; }
  std::string message(int value) const override {
    if (value == kSocksNoLoginMethod) return "no acceptable login method";
    if (value == kSocksLoginRefused) return "user name or password refused";
    if (value >= kHttpBase) return httpStatusText(value - kHttpBase);
    return socksReplyText(value);
  }
};

// An error_code keeps only a pointer to its category, so these objects must outlive the codes made
// from them.
const ConnackCategory connackCategory;
const ProxyAnswerCategory proxyAnswerCategory;
const CertificateCategory certificateCategory;
const PacketCategory packetCategory;
const ProxyCategory proxyCategory;

std::string lowerFirst(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Goes through boost::system::error_code, whose conversion to std::error_code lets Asio's
// enumerators be compared with the codes kept here.
template <typename AsioError>
std::error_code asio(AsioError e) {
  return boost::system::error_code(e);
}

// The socket's errors a user meets most, in the words of the line.
std::string socketReason(const std::error_code& error) {
  // These two compare with std::errc conditions, so they match system codes and proxyCategory
  // codes alike; the Asio values below need an exact match of number and category.
  if (error == std::errc::connection_refused) return "connection refused";
  if (error == std::errc::timed_out) return "timed out";
  if (error == asio(boost::asio::error::eof)) return "the other end closed the connection";
  if (error == asio(boost::asio::error::host_not_found) ||
      error == asio(boost::asio::error::no_data))
    return "name not found";
  if (error == asio(boost::asio::error::host_not_found_try_again))
    return "name not found (temporary failure)";
  return lowerFirst(error.message());
}

}  // namespace

// A return code of 0 would give a code that tests as no error, so this is for refusals only.
std::error_code connackRefusal(int returnCode) {
  return {returnCode, connackCategory};
}

std::error_code malformedPacket(int type) {
  return {type & 0x0F, packetCategory};
}

// The flag makes the value at least 16, so even type 0 gives a code that tests as an error.
std::error_code unexpectedPacket(int type) {
  return {(type & 0x0F) | kUnexpected, packetCategory};
}

// OpenSSL reports a long, while error_code holds an int. X509_V_OK is 0 and would test as no
// error, so pass a failed result.
std::error_code certificateRefusal(long verifyResult) {
  return {static_cast<int>(verifyResult), certificateCategory};
}

std::error_code proxyUnreachable(std::error_code socketError) {
  // Only system and generic codes carry errno numbers that proxyCategory can explain. A code of
  // another category, such as Asio's end of file, would lose its meaning if renumbered, so it is
  // returned as it came.
  if (socketError.category() != std::system_category() &&
      socketError.category() != std::generic_category())
    return socketError;
  return {socketError.value(), proxyCategory};
}

bool isProxyUnreachable(const std::error_code& error) {
  return error.category() == proxyCategory;
}

// The reply code is stored unchecked: it must lie within 1 to 255, since 0 would test as no error
// and 256 would read as the missing login method.
std::error_code socksRefusal(int replyCode) {
  return {replyCode, proxyAnswerCategory};
}

std::error_code socksNoLoginMethod() {
  return {kSocksNoLoginMethod, proxyAnswerCategory};
}

std::error_code socksLoginRefused() {
  return {kSocksLoginRefused, proxyAnswerCategory};
}

// The offset keeps statuses clear of the SOCKS5 values: 407 is stored as 1407, and message()
// subtracts the offset again.
std::error_code httpProxyRefusal(int status) {
  return {kHttpBase + status, proxyAnswerCategory};
}

// The proxy's cases come first, so that its "connection refused" is not taken for the broker's:
// with proxy "localhost:1080" the result is "the proxy at localhost:1080: connection refused".
std::string failureReason(const std::error_code& error, const std::string& proxy) {
  const std::string atProxy = proxy.empty() ? "the proxy" : "the proxy at " + proxy;
  if (isProxyUnreachable(error)) return atProxy + ": " + socketReason(error);
  if (error.category() == proxyAnswerCategory) return atProxy + " answered: " + error.message();
  if (error == errc::proxy_failed) return atProxy + " refused the connection";
  // Must precede the category test below, which would return the longer text of message().
  if (error == errc::connect_timeout) return "timed out";
  if (error == asio(boost::asio::error::eof)) return "the broker closed the connection";
  // The texts of these categories are already worded for the user; anything else goes through
  // socketReason, which lowers the first letter of a system message.
  if (error.category() == category() || error.category() == connackCategory ||
      error.category() == certificateCategory || error.category() == packetCategory)
    return error.message();
  return socketReason(error);
}

const std::error_category& category() {
  // Being local to the function, it is built on first use, so static initialisers elsewhere can
  // already make errc codes.
  static const Category instance;
  return instance;
}

// Found by argument-dependent lookup when an errc converts to std::error_code, as in httpConnect's
// `co_return errc::proxy_failed`; the is_error_code_enum specialisation in the header enables that
// conversion.
std::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace mqtt
