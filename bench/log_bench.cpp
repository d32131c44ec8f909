// The log writer's cost per line on a pipe that is read, against a plain write(2) of the same
// line: what the zero-time-out poll before each write adds.
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "base/log_output.h"
#include "support/drained_pipe.h"

namespace {

const std::string kLine =
    "Not alerting for reason {true UNKNOWN 1 1m0s 5m0s}, only 7 iterations passed, need 60";

// The pipe's reader drains it on a thread of its own, as a log collector would.
void BM_LogLineToPipe(benchmark::State& state) {
  testing_support::DrainedPipe pipe(false);
  boost::asio::io_context io;
  base::LogOutput log(io.get_executor(), pipe.writeEnd(), false);
  for (auto _ : state) {
    log.print(kLine);
    // A slow reader leaves lines waiting; the loop's retry sends them, as in the service.
    if (log.waitingBytes() > 0) io.poll();
  }
}
BENCHMARK(BM_LogLineToPipe);

void BM_PlainWriteToPipe(benchmark::State& state) {
  testing_support::DrainedPipe pipe(false);
  const std::string line = kLine + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(pipe.writeEnd(), line.data(), line.size()));
}
BENCHMARK(BM_PlainWriteToPipe);

}  // namespace
