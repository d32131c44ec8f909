/*
 * Splits a URL into its parts in one pass from left to right: scheme, authority, then everything
 * from the first "/", "?" or "#" on. The authority is cut again into user information, host and
 * port, working on views of the caller's text and copying only the accepted pieces. The first
 * malformed part ends the parse with nullopt, so a caller never sees a half-filled result.
 */
#include "mqtt/url.h"

#include <algorithm>
#include <cctype>

#include "base/host.h"
#include "base/port.h"

namespace mqtt {

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char above 0x7f can
// have.
bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Gives -1 for a character that is no hex digit, which percentDecode tests for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; a "%" not followed by two hex digits makes the text invalid.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Refuses control characters, the space and URL delimiters. Bytes from 0x80 up pass, so UTF-8
// names are accepted; without the unsigned cast they could compare as negative and be refused.
bool validHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '[' && c != ']' && c != '@' && c != '\\' && c != '%';
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  Url url;
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, schemeEnd);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), isSchemeChar))
    return std::nullopt;
  url.scheme.reserve(scheme.size());
  for (char c : scheme)
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string_view rest = text.substr(schemeEnd + 3);
  // With "h:1883/a?b" the authority is "h:1883" and the path "/a?b". The delimiter stays in the
  // path, which can therefore also begin with "?" or "#".
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos) {
    url.path = std::string(rest.substr(authorityEnd));
    if (url.path.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  }

  // The last "@" ends the user information, so that an unescaped "@" in a password works.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates, so "u:a:b@" gives the password "a:b". "u:@" gives an empty
    // password, "u@" none at all.
    std::size_t colon = userInfo.find(':');
    auto user = percentDecode(userInfo.substr(0, colon));
    if (!user) return std::nullopt;
    url.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userInfo.substr(colon + 1));
      if (!password) return std::nullopt;
      url.password = std::move(*password);
    }
  }

  std::string_view host;
  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:1883" the bracket closes at 4, which leaves the host "::1" and ":1883" after it.
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
    // The explicit empty test is needed because all_of is true for an empty range; "[]" is refused
    // although a missing host is not.
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%';
        }))
      return std::nullopt;
    if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (!std::all_of(host.begin(), host.end(), validHostChar)) return std::nullopt;
  }
  if (!afterHost.empty()) {
    // Both branches leave afterHost either empty or starting with ":", so dropping one character
    // yields the port. "host:" counts as having no port.
    std::string_view port = afterHost.substr(1);
    if (!port.empty() && !base::parsePort(port)) return std::nullopt;
    url.port = std::string(port);
  }
  url.host = std::string(host);
  return url;
}

std::string Url::withoutUserInfo() const {
  return scheme + "://" + base::hostAndPort(host, port) + path;
}

}  // namespace mqtt
