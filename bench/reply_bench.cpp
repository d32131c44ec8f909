// The per-answer cost of the receive path, without the socket: decoding a console answer,
// the reply handler storing it in the status table, and both in turn.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "console/console.h"
#include "console/lines.h"
#include "osc/osc.h"

namespace {

osc::Message stateAnswer() {
  return {.address = "/cards/wlive/1/$stat/state", .arguments = {std::string("REC")}};
}

osc::Message sdfreeAnswer() {
  return {.address = "/cards/wlive/2/$stat/sdfree",
          .arguments = {std::string("2:00:00"), std::int32_t{7200}, 7200000.0f}};
}

void BM_DecodeAnswer(benchmark::State& state, osc::Message answer) {
  const std::vector<std::uint8_t> datagram = osc::encodeMessage(answer);
  for (auto _ : state) {
    auto decoded = osc::decodePacket(datagram);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplyHandler(benchmark::State& state, osc::Message answer) {
  console::Status table;
  console::InputLines lines(base::steadyClock(), [](std::string_view) {});
  for (auto _ : state) console::handleReply(table, answer, lines);
  state.SetItemsProcessed(state.iterations());
}

// What the receiver does per datagram from the console once it is off the socket: the sender
// filter (none here), decoding, then the handler.
void BM_DecodeAndHandle(benchmark::State& state, osc::Message answer) {
  const std::vector<std::uint8_t> datagram = osc::encodeMessage(answer);
  boost::asio::io_context io;
  console::Status table;
  console::InputLines lines(base::steadyClock(), [](std::string_view) {});
  osc::Receiver receiver(io.get_executor(), {.onMessage = [&](const osc::Message& message) {
                           console::handleReply(table, message, lines);
                         }});
  const boost::asio::ip::udp::endpoint console(boost::asio::ip::make_address("127.0.0.1"),
                                               console::kPort);
  for (auto _ : state) receiver.handleDatagram(datagram, console);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_DecodeAnswer, state, stateAnswer());
BENCHMARK_CAPTURE(BM_DecodeAnswer, sdfree, sdfreeAnswer());
BENCHMARK_CAPTURE(BM_ReplyHandler, state, stateAnswer());
BENCHMARK_CAPTURE(BM_ReplyHandler, sdfree, sdfreeAnswer());
BENCHMARK_CAPTURE(BM_DecodeAndHandle, state, stateAnswer());
BENCHMARK_CAPTURE(BM_DecodeAndHandle, sdfree, sdfreeAnswer());

}  // namespace

BENCHMARK_MAIN();
