// The cost of the status poll on the sending side: one request as the service sends it, the
// same datagram through a bare socket opened for it alone or through one kept socket, and the
// whole poll of one tick.
// Requests go to a sink of our own on a loopback address with a free console port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "console/port.h"
#include "console/status.h"
#include "osc/osc.h"
#include "service/poll.h"

namespace {

using namespace std::chrono_literals;

// A bound socket that nobody reads: what arrives beyond its buffer is dropped, as it is for
// every variant alike.
struct Sink {
  int fd = -1;
  std::string address;
  Sink() {
    for (int last = 250; last >= 200 && address.empty(); --last) {
      const std::string candidate = "127.0.0." + std::to_string(last);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(console::kPort);
      inet_pton(AF_INET, candidate.c_str(), &at.sin_addr);
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        address = candidate;
      } else {
        close(fd);
        fd = -1;
      }
    }
  }
  ~Sink() {
    if (fd >= 0) close(fd);
  }
};

Sink& sink() {
  static Sink instance;
  return instance;
}

const std::string kRequest = "/%2224/cards/wlive/1/$stat/state";

void BM_ServiceSend(benchmark::State& state) {
  if (sink().address.empty()) return state.SkipWithError("no loopback address for the sink");
  const osc::Client client{.host = sink().address, .port = console::kPort, .localAddress = ""};
  const osc::Message request{.address = kRequest, .arguments = {}};
  for (auto _ : state) benchmark::DoNotOptimize(osc::send(client, request));
}

// The request as one datagram, and the sink's address, for the bare-socket variants.
struct RawRequest {
  std::vector<std::uint8_t> datagram =
      osc::encodeMessage(osc::Message{.address = kRequest, .arguments = {}});
  sockaddr_in to{};
  RawRequest() {
    to.sin_family = AF_INET;
    to.sin_port = htons(console::kPort);
    inet_pton(AF_INET, sink().address.c_str(), &to.sin_addr);
  }
};

void BM_BareSocketSend(benchmark::State& state) {
  if (sink().address.empty()) return state.SkipWithError("no loopback address for the sink");
  const RawRequest raw;
  const auto& [datagram, to] = raw;
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    benchmark::DoNotOptimize(send(fd, datagram.data(), datagram.size(), 0));
    close(fd);
  }
}

// One socket kept for every request: the floor under the two above.
void BM_KeptSocketSend(benchmark::State& state) {
  if (sink().address.empty()) return state.SkipWithError("no loopback address for the sink");
  const RawRequest raw;
  const auto& [datagram, to] = raw;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  for (auto _ : state) benchmark::DoNotOptimize(send(fd, datagram.data(), datagram.size(), 0));
  close(fd);
}

void BM_StatusPoll(benchmark::State& state) {
  if (sink().address.empty()) return state.SkipWithError("no loopback address for the sink");
  boost::asio::io_context io;
  service::Poll poll(io.get_executor(), sink().address, 2224, base::steadyClock(),
                     [](std::string_view) {});
  console::Status table;
  for (auto _ : state) poll.send(table);
}

BENCHMARK(BM_ServiceSend);
BENCHMARK(BM_BareSocketSend);
BENCHMARK(BM_KeptSocketSend);
BENCHMARK(BM_StatusPoll);

}  // namespace
