#include "console/client.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "osc/address.h"
#include "osc/codec.h"
#include "osc/sender.h"

namespace console {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::int64_t kConsolePort = 2223;

// The status values asked for per card slot, in the order they are sent.
constexpr std::array<std::string_view, 4> kStatusValues = {"state", "sdfree", "etime", "tracks"};

// "/%<recvPort>/cards/wlive/<slot>/$stat/<value>" without arguments: the leading "/%<port>"
// tells the console which UDP port of ours to answer to.
std::vector<std::uint8_t> request(std::int64_t recvPort, int slot, std::string_view value) {
  return osc::encodeMessage(osc::Message{.address = "/%" + std::to_string(recvPort) +
                                                    "/cards/wlive/" + std::to_string(slot) +
                                                    "/$stat/" + std::string(value),
                                         .arguments = {}});
}

// The poll's reason while the first lookup of the console's name has had no answer: nothing
// is known yet of the name, so no name server's verdict may be claimed.
class PendingLookupCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "wing-lookup"; }
  std::string message(int) const override { return "no answer yet to the lookup of its name"; }
};

}  // namespace

std::error_code lookupNotAnsweredYet() {
  static const PendingLookupCategory category;
  return {1, category};
}

struct WingConsoleLookup::Pending {
  explicit Pending(const asio::any_io_executor& executor) : resolver(executor) {}
  udp::resolver resolver;
  bool cancelled = false;
};

WingConsoleLookup::WingConsoleLookup(const asio::any_io_executor& executor, const std::string& host,
                                     std::int64_t port)
    : executor_(executor), port_(std::to_string(port)) {
  auto split = osc::splitHostPort(host + ":" + port_);
  if (!split) {
    needed_ = false;
    failure_ = split.error();
    return;
  }
  host_ = split->host;
  // An empty host is this machine, as everywhere else an address is read.
  boost::system::error_code notLiteral;
  const auto literal = host_.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                                     : asio::ip::make_address(host_, notLiteral);
  if (!notLiteral) {
    needed_ = false;
    endpoints_ = {udp::endpoint(literal, static_cast<unsigned short>(port))};
    answers_ = 1;
  }
}

WingConsoleLookup::~WingConsoleLookup() {
  if (pending_) {
    pending_->cancelled = true;
    pending_->resolver.cancel();
  }
}

void WingConsoleLookup::refresh() {
  if (!needed_ || pending_) return;
  pending_ = std::make_shared<Pending>(executor_);
  pending_->resolver.async_resolve(
      host_, port_, udp::resolver::numeric_service,
      [this, pending = pending_](const boost::system::error_code& error,
                                 const udp::resolver::results_type& results) {
        if (pending->cancelled) return;
        pending_.reset();
        ++answers_;
        std::vector<udp::endpoint> found;
        if (!error) {
          for (const auto& entry : results) found.push_back(entry.endpoint());
        }
        if (found.empty()) {
          // A passing failure keeps the addresses that worked last.
          failure_ =
              error ? std::error_code(error) : make_error_code(osc::AddressError::noEndpoint);
          return;
        }
        endpoints_ = std::move(found);
        failure_ = {};
      });
}

WingClient::WingClient(const asio::any_io_executor& executor, const std::string& host,
                       std::int64_t recvPort, base::Clock& clock, base::LineSink print)
    : requests_(wingStatusRequests(recvPort)),
      lookup_(executor, host, kConsolePort),
      strangers_(host, clock),
      sendFailures_(host, clock),
      print_(std::move(print)) {
  lookup_.refresh();
}

std::vector<std::vector<std::uint8_t>> wingStatusRequests(std::int64_t recvPort) {
  std::vector<std::vector<std::uint8_t>> requests;
  for (int slot = 1; slot <= 2; ++slot) {
    for (std::string_view value : kStatusValues) requests.push_back(request(recvPort, slot, value));
  }
  return requests;
}

void WingClient::followLookup() {
  if (addressesFrom_ == lookup_.answers()) return;
  addressesFrom_ = lookup_.answers();
  consoleAddresses_.update(lookup_.endpoints());
}

void wingReqWLIVEStatus(WingClient& wing, WingStatus& table) {
  ++table.Polls;
  wing.followLookup();
  std::error_code firstError;
  if (wing.lookup_.endpoints().empty()) {
    firstError = wing.lookup_.failure();
    // The first lookup has not answered yet.
    if (!firstError) firstError = lookupNotAnsweredYet();
  } else {
    std::array<std::span<const std::uint8_t>, 2 * kStatusValues.size()> datagrams;
    for (std::size_t n = 0; n < datagrams.size(); ++n) datagrams[n] = wing.requests_[n];
    // A lost request is made good by the next poll; only lasting trouble is worth a line. No
    // fixed local address: each request goes from an ephemeral port.
    firstError = osc::sendDatagramsTo(wing.lookup_.endpoints().front(), "", datagrams);
  }
  wing.lookup_.refresh();
  if (const auto line = wing.sendFailures_.polled(firstError)) {
    wing.print_(*line, firstError ? base::Level::warning : base::Level::notice);
  }
}

bool wingIsConsole(WingClient& wing, const udp::endpoint& sender) {
  wing.followLookup();
  return wing.consoleAddresses_.contains(sender.address());
}

bool wingAcceptSender(WingClient& wing, const udp::endpoint& sender) {
  if (wingIsConsole(wing, sender)) return true;
  for (const std::string& line : wing.strangers_.ignored(sender)) {
    wing.print_(line, base::Level::warning);
  }
  return false;
}

}  // namespace console
