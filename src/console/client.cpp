#include <array>
#include <string>
#include <string_view>

#include "base/log.h"
#include "console/addresses.h"
#include "console/console.h"
#include "console/reports.h"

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
                         base::Ticker& ticker, base::Clock& clock) {
  WingClient wing{
      .oscClient = osc::Client{.host = host, .port = kConsolePort, .localAddress = ""},
      .recvPort = recvPort,
      .ticker = ticker,
      .consoleAddresses = std::make_shared<WingConsoleAddresses>(),
      .strangers = std::make_shared<WingStrangers>(host, clock),
      .sendFailures = std::make_shared<WingSendFailures>(host, clock),
  };
  wing.consoleAddresses->update(resolveConsole(wing.oscClient));
  return wing;
}

std::error_code wingSendSimpleOSCMsg(const osc::Client& oscClient, const std::string& address) {
  return osc::send(oscClient, osc::Message{.address = address, .arguments = {}});
}

void wingReqWLIVEStatus(WingClient& wing) {
  if (wing.consoleAddresses) wing.consoleAddresses->update(resolveConsole(wing.oscClient));
  std::error_code firstError;
  for (int slot = 1; slot <= 2; ++slot) {
    for (std::string_view value : kStatusValues) {
      // A lost request is made good by the next poll; only lasting trouble is worth a line.
      const std::error_code error =
          wingSendSimpleOSCMsg(wing.oscClient, requestAddress(wing.recvPort, slot, value));
      if (error && !firstError) firstError = error;
    }
  }
  if (!wing.sendFailures) return;
  if (const auto line = wing.sendFailures->polled(firstError)) base::printLine(*line);
}

bool wingIsConsole(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender) {
  return wing.consoleAddresses && wing.consoleAddresses->contains(sender.address());
}

bool wingAcceptSender(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender) {
  if (wingIsConsole(wing, sender)) return true;
  if (wing.strangers) {
    for (const std::string& line : wing.strangers->ignored(sender)) base::printLine(line);
  }
  return false;
}
