#include <array>
#include <string>
#include <string_view>

#include "console/addresses.h"
#include "console/console.h"

namespace {

constexpr std::int64_t kConsolePort = 2223;

// The status values asked for per card slot, in the order they are sent.
constexpr std::array<std::string_view, 4> kStatusValues = {"state", "sdfree", "etime", "tracks"};

// "/%<recvPort>/cards/wlive/<slot>/$stat/<value>": the leading "/%<port>" tells the console
// which UDP port of ours to answer to.
std::string requestAddress(std::int64_t recvPort, int slot, std::string_view value) {
  std::string address =
      "/%" + std::to_string(recvPort) + "/cards/wlive/" + std::to_string(slot) + "/$stat/";
  address.append(value);
  return address;
}

// Resolved the same way as every request is sent.
WingConsoleAddresses::Resolution resolveConsole(const osc::Client& oscClient) {
  return osc::resolveUdp(oscClient.host + ":" + std::to_string(oscClient.port), false);
}

}  // namespace

WingClient newWingClient(const std::string& host, const std::int64_t& recvPort,
                         base::Ticker& ticker) {
  WingClient wing{
      .oscClient = osc::Client{.host = host, .port = kConsolePort, .localAddress = ""},
      .recvPort = recvPort,
      .ticker = ticker,
      .consoleAddresses = std::make_shared<WingConsoleAddresses>(),
  };
  wing.consoleAddresses->update(resolveConsole(wing.oscClient));
  return wing;
}

void wingSendSimpleOSCMsg(const osc::Client& oscClient, const std::string& address) {
  // A lost request is made good by the next poll; there is nobody to tell.
  (void)osc::send(oscClient, osc::Message{.address = address, .arguments = {}});
}

void wingReqWLIVEStatus(WingClient& wing) {
  if (wing.consoleAddresses) wing.consoleAddresses->update(resolveConsole(wing.oscClient));
  for (int slot = 1; slot <= 2; ++slot) {
    for (std::string_view value : kStatusValues) {
      wingSendSimpleOSCMsg(wing.oscClient, requestAddress(wing.recvPort, slot, value));
    }
  }
}

bool wingIsConsole(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender) {
  return wing.consoleAddresses && wing.consoleAddresses->contains(sender.address());
}
