#include "mqtt/proxy.h"

#include <map>

#include <gtest/gtest.h>

#include "mqtt/http_connect.h"

namespace {

using Variables = std::map<std::string, std::string>;

mqtt::Environment environmentOf(Variables variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

struct Choice {
  const char* what;
  Variables environment;
  const char* scheme;
  const char* host;
  mqtt::ProxyKind kind;
  const char* proxy;  // host:port of the chosen proxy
};

TEST(ChooseProxy, FollowsTheEnvironment) {
  using K = mqtt::ProxyKind;
  const Choice cases[] = {
      {"no variables", {}, "tcp", "b", K::none, ""},
      {"all_proxy socks5", {{"all_proxy", "socks5://p:1"}}, "tcp", "b", K::socks5, "p:1"},
      {"socks5h, default port", {{"all_proxy", "socks5h://p"}}, "ssl", "b", K::socks5, "p:1080"},
      {"ALL_PROXY wins",
       {{"all_proxy", "socks5://a:1"}, {"ALL_PROXY", "socks5://b:2"}},
       "mqtts",
       "b",
       K::socks5,
       "b:2"},
      {"empty ALL_PROXY falls back",
       {{"all_proxy", "socks5://a:1"}, {"ALL_PROXY", ""}},
       "tcp",
       "b",
       K::socks5,
       "a:1"},
      {"ALL_PROXY alone is not enough", {{"ALL_PROXY", "socks5://b:2"}}, "tcp", "b", K::none, ""},
      {"empty all_proxy",
       {{"all_proxy", ""}, {"ALL_PROXY", "socks5://b:2"}},
       "tcp",
       "b",
       K::none,
       ""},
      {"http scheme means direct for tcp", {{"all_proxy", "http://p:1"}}, "tcp", "b", K::none, ""},
      {"unparsable means direct for tcp", {{"all_proxy", "p:1"}}, "tcp", "b", K::none, ""},
      {"scheme case", {{"all_proxy", "SOCKS5://p:1"}}, "tcp", "b", K::socks5, "p:1"},
      {"unix never proxied", {{"all_proxy", "socks5://p:1"}}, "unix", "", K::none, ""},
      {"ws ignores all_proxy", {{"all_proxy", "socks5://p:1"}}, "ws", "b", K::none, ""},
      {"ws HTTP_PROXY", {{"HTTP_PROXY", "http://p:3128"}}, "ws", "b", K::httpConnect, "p:3128"},
      {"ws http_proxy", {{"http_proxy", "http://p:3128"}}, "ws", "b", K::httpConnect, "p:3128"},
      {"upper case first",
       {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:2"}},
       "ws",
       "b",
       K::httpConnect,
       "u:1"},
      {"no scheme means http", {{"HTTP_PROXY", "p:3128"}}, "ws", "b", K::httpConnect, "p:3128"},
      {"http default port", {{"HTTP_PROXY", "http://p"}}, "ws", "b", K::httpConnect, "p:80"},
      {"ws through socks5", {{"http_proxy", "socks5://p"}}, "ws", "b", K::socks5, "p:1080"},
      {"wss ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "wss", "b", K::none, ""},
      {"wss HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "wss", "b", K::httpConnect, "p:1"},
      {"wss https_proxy", {{"https_proxy", "http://p:1"}}, "wss", "b", K::httpConnect, "p:1"},
      {"ws with a proxy it cannot use", {{"HTTP_PROXY", "ftp://p:1"}}, "ws", "b", K::unusable, ""},
      {"loopback is proxied too",
       {{"all_proxy", "socks5://p:1"}},
       "tcp",
       "127.0.0.1",
       K::socks5,
       "p:1"},
      {"NO_PROXY excludes",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "b"}},
       "tcp",
       "b",
       K::none,
       ""},
      {"no_proxy excludes",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "b"}},
       "ws",
       "b",
       K::none,
       ""},
      {"NO_PROXY wins over no_proxy",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "b"}},
       "tcp",
       "b",
       K::socks5,
       "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto choice = mqtt::chooseProxy(c.scheme, c.host, "1883", environmentOf(c.environment));
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind == K::socks5 || c.kind == K::httpConnect) {
      EXPECT_EQ(choice.proxy.host + ":" + choice.proxy.port, c.proxy);
    }
  }
}

struct Exclusion {
  const char* list;
  const char* host;
  const char* port;
  bool excluded;
};

TEST(NoProxy, MatchesNamesDomainsAddressesAndPorts) {
  const Exclusion cases[] = {
      {"", "b.example", "1883", false},
      {"*", "b.example", "1883", true},
      {"a, *", "b.example", "1883", true},
      {"b.example", "b.example", "1883", true},
      {"B.Example", "b.EXAMPLE", "1883", true},
      {"b.example", "b.example.", "1883", true},
      {"example", "b.example", "1883", true},
      {".example", "b.example", "1883", true},
      {".example", "example", "1883", true},
      {"example", "bexample", "1883", false},
      {"b.example", "example", "1883", false},
      {"other, b.example ,x", "b.example", "1883", true},
      {"b.example:1883", "b.example", "1883", true},
      {"b.example:1884", "b.example", "1883", false},
      {"127.0.0.1", "127.0.0.1", "1883", true},
      {"127.0.0.1", "127.0.0.2", "1883", false},
      {"127.0.0.1:1883", "127.0.0.1", "1883", true},
      {"127.0.0.1:80", "127.0.0.1", "1883", false},
      {"0.0.1", "127.0.0.1", "1883", false},  // addresses match whole, never as suffixes
      {"::1", "::1", "1883", true},
      {"::1", "0:0::1", "1883", true},
      {"[::1]:1883", "::1", "1883", true},
      {"[::1]:80", "::1", "1883", false},
      {"localhost", "127.0.0.1", "1883", false},
      {",,", "b", "1883", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mqtt::noProxyExcludes(c.list, c.host, c.port), c.excluded)
        << "list \"" << c.list << "\" host " << c.host << ":" << c.port;
}

TEST(HttpConnect, RequestNamesTheBrokerAndCarriesCredentials) {
  EXPECT_EQ(mqtt::detail::httpConnectRequest(*mqtt::parseUrl("http://p:3128"), "b", "9001"),
            "CONNECT b:9001 HTTP/1.1\r\nHost: b:9001\r\n\r\n");
  EXPECT_EQ(mqtt::detail::httpConnectRequest(*mqtt::parseUrl("http://Aladdin:open%20sesame@p"),
                                             "::1", "80"),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

}  // namespace
