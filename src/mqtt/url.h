// Broker and proxy addresses as URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct Url {
  std::string scheme;                   // lower case
  std::optional<std::string> user;      // user information, when present
  std::optional<std::string> password;  // only with a user, when a ":" follows it
  std::string host;                     // without brackets for IPv6 literals
  std::string port;                     // decimal digits, or empty when none is given
  std::string path;                     // from the first "/" after the authority, query included
  // The URL as text without its user information, e.g. for a WebSocket request target.
  std::string withoutUserInfo() const;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query]". The scheme is stored in
// lower case; user and password are percent-decoded; the host may be empty. A port that is
// not a number or above 65535, an empty scheme or a malformed authority is a parse error
// (nullopt).
std::optional<Url> parseUrl(std::string_view text);

}  // namespace mqtt
