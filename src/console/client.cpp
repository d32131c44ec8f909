#include <array>
#include <charconv>
#include <cstring>
#include <span>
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

// One request, encoded: "/%<recvPort>/cards/wlive/<slot>/$stat/<value>" as an OSC message
// without arguments. The leading "/%<port>" tells the console which UDP port of ours to
// answer to. Formatted in place, since the poll sends eight of these every tick.
class Request {
 public:
  Request() = default;
  Request(std::int64_t recvPort, int slot, std::string_view value) {
    append("/%");
    size_ = std::to_chars(bytes_ + size_, bytes_ + kRoom, recvPort).ptr - bytes_;
    append("/cards/wlive/");
    size_ = std::to_chars(bytes_ + size_, bytes_ + kRoom, slot).ptr - bytes_;
    append("/$stat/");
    append(value);
    // The address ends in at least one NUL, padded to four bytes; then the empty type tag
    // string ",", padded the same way.
    const std::size_t padded = (size_ + 4) & ~std::size_t{3};
    std::memset(bytes_ + size_, 0, padded + 4 - size_);
    bytes_[padded] = ',';
    size_ = padded + 4;
  }
  std::span<const std::uint8_t> datagram() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_), size_};
  }

 private:
  void append(std::string_view text) {
    std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  // The longest address: 20 characters of port, slot 2 and "tracks" come to 49 bytes.
  static constexpr std::size_t kRoom = 64;
  char bytes_[kRoom + 8];
  std::size_t size_ = 0;
};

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
  // Sent in one burst, so that the console's answers arrive together and the receiver wakes
  // once for them.
  std::array<Request, 2 * kStatusValues.size()> requests;
  std::array<std::span<const std::uint8_t>, requests.size()> datagrams;
  std::size_t n = 0;
  for (int slot = 1; slot <= 2; ++slot) {
    for (std::string_view value : kStatusValues) {
      requests[n] = Request(wing.recvPort, slot, value);
      datagrams[n] = requests[n].datagram();
      ++n;
    }
  }
  // A lost request is made good by the next poll; only lasting trouble is worth a line.
  const std::error_code firstError = osc::sendDatagrams(wing.oscClient, datagrams);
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
