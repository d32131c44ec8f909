// Addresses as "host:port" texts: how they split, and what they resolve to.

#include "osc/address.h"

#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/udp_socket.h"

namespace osc {
namespace {
// Checks address handling in two stages: splitting "host:port" text, then turning such text into
// UDP endpoints. The split cases run from one table, where a set error means only the error code
// is compared and the empty host and port beside it are never read. The resolving test compares
// just the first endpoint of each result, then goes through ports that must be refused.
struct SplitCase {
  std::string address;
  std::string host;  // expected on success
  std::string port;
  std::optional<AddressError> error;
};

TEST(SplitHostPort, FollowsTheHostPortRules) {
  const std::vector<SplitCase> cases = {
      {"127.0.0.1:2224", "127.0.0.1", "2224", {}},
      {"wing.local:2223", "wing.local", "2223", {}},
      {":2224", "", "2224", {}},
      {"[::1]:2224", "::1", "2224", {}},
      {"[fe80::1%lo]:9", "fe80::1%lo", "9", {}},
      {"host:", "host", "", {}},
      {"::1:2224", "", "", AddressError::tooManyColons},
      {"::1", "", "", AddressError::tooManyColons},
      {"127.0.0.1", "", "", AddressError::missingPort},
      {"[::1]", "", "", AddressError::missingPort},
      {"[::1]x:1", "", "", AddressError::missingPort},
      {"[::1]:1:2", "", "", AddressError::tooManyColons},
      {"[::1:2224", "", "", AddressError::missingBracket},
      {"a[b:1", "", "", AddressError::unexpectedBracket},
      {"ab]:1", "", "", AddressError::unexpectedBracket},
  };
  for (const SplitCase& c : cases) {
    const auto result = splitHostPort(c.address);
    if (c.error) {
      ASSERT_TRUE(result.has_error()) << c.address;
      EXPECT_EQ(result.error(), make_error_code(*c.error)) << c.address;
    } else {
      ASSERT_TRUE(result.has_value()) << c.address;
      EXPECT_EQ(result->host, c.host) << c.address;
      EXPECT_EQ(result->port, c.port) << c.address;
    }
  }
}

TEST(ResolveUdp, PortsAndEmptyHosts) {
  using boost::asio::ip::make_address;
  using Endpoints = std::vector<boost::asio::ip::udp::endpoint>;
  // A failed resolve becomes an empty list, so at(0) throws and fails the test instead of reading
  // past the end.
  auto endpoints = [](std::string_view address, bool passive) {
    auto result = resolveUdp(address, passive);
    return result ? *result : Endpoints{};
  };
  // With an empty host, the passive flag decides between the wildcard address and loopback.
  EXPECT_EQ(endpoints(":2224", true).at(0), testing_support::endpoint("0.0.0.0", 2224));
  EXPECT_EQ(endpoints(":2224", false).at(0), testing_support::endpoint("127.0.0.1", 2224));
  EXPECT_EQ(endpoints("[::1]:65535", false).at(0), testing_support::endpoint("::1", 65535));
  EXPECT_TRUE(endpoints("localhost:7", false).at(0).address().is_loopback());

  for (const char* bad : {"127.0.0.1:65536", "127.0.0.1:70000", "127.0.0.1:-1",
                          "127.0.0.1:99999999999999999999", "127.0.0.1:1x"}) {
    const auto result = resolveUdp(bad, false);
    ASSERT_TRUE(result.has_error()) << bad;
    if (std::string_view(bad).ends_with("1x")) continue;  // taken as a service name
    EXPECT_EQ(result.error(), make_error_code(AddressError::invalidPort)) << bad;
  }
}

}  // namespace
}  // namespace osc
