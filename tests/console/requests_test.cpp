// The poll's requests, read back by an independent decoder.
#include "console/requests.h"

#include <string>

#include <gtest/gtest.h>

#include "osc/sender.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// liblo's dump tool as an independent decoder of one request.
TEST(StatusRequests, ReadBackWithAnIndependentDecoder) {
  const int port = testing_support::freeUdpPort();
  testing_support::Process dump({"oscdump", "-L", std::to_string(port)});
  const osc::Client target{.host = "127.0.0.1", .port = port, .localAddress = ""};
  // Lines look like "eed2b18a.e40e1719 /path types", the types empty for no arguments.
  const auto printed = [](const std::string& out) {
    const std::string tail = " /%2224/cards/wlive/1/$stat/state \n";
    for (auto at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
      const auto start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
      const std::string stamp = out.substr(start, at - start);
      if (!stamp.empty() && stamp.find_first_not_of("0123456789abcdef.") == std::string::npos &&
          stamp.find('.') != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    osc::sendDatagram(target, console::statusRequests(2224).front());
    seen = dump.waitForOut(printed, 100ms);
  }
  EXPECT_TRUE(seen) << dump.out() << dump.err();
}

}  // namespace
