// The log writer's cost per line on a pipe that is read, against a plain write(2) of the same
// line: what the zero-time-out poll before each write adds.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "base/log_output.h"

namespace {

const std::string kLine =
    "Not alerting for reason {true UNKNOWN 1 1m0s 5m0s}, only 7 iterations passed, need 60";

// A pipe whose reader drains it on a thread of its own, as a log collector would.
class DrainedPipe {
 public:
  DrainedPipe() {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    read_ = ends[0];
    write = ends[1];
    reader_ = std::thread([this] {
      char buffer[65536];
      while (::read(read_, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(write);
    reader_.join();
    ::close(read_);
  }
  int write = -1;

 private:
  int read_ = -1;
  std::thread reader_;
};

void BM_LogLineToPipe(benchmark::State& state) {
  DrainedPipe pipe;
  boost::asio::io_context io;
  base::LogOutput log(io.get_executor(), pipe.write, false);
  for (auto _ : state) {
    log.print(kLine);
    // A slow reader leaves lines waiting; the loop's retry sends them, as in the service.
    if (log.waitingBytes() > 0) io.poll();
  }
}
BENCHMARK(BM_LogLineToPipe);

void BM_PlainWriteToPipe(benchmark::State& state) {
  DrainedPipe pipe;
  const std::string line = kLine + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(pipe.write, line.data(), line.size()));
}
BENCHMARK(BM_PlainWriteToPipe);

}  // namespace
