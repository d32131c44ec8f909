// The log writer's cost per line on a pipe that is read, against a plain write(2) of the same
// line: what the zero-time-out poll before each write adds; and the same on a terminal that is
// read, which the writer reaches through a non-blocking description of its own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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

// A pseudo-terminal whose other end is read on a thread of its own, as a terminal's program
// reads it.
class DrainedTerminal {
 public:
  DrainedTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) std::abort();
    reader_ = std::thread([this] {
      char buffer[65536];
      while (::read(master_, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~DrainedTerminal() {
    ::close(terminal_);  // the reader then reads an error and ends
    reader_.join();
    ::close(master_);
  }
  int terminal() const { return terminal_; }

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::thread reader_;
};

void BM_LogLineToTerminal(benchmark::State& state) {
  DrainedTerminal terminal;
  boost::asio::io_context io;
  base::LogOutput log(io.get_executor(), terminal.terminal(), false);
  for (auto _ : state) {
    log.print(kLine);
    if (log.waitingBytes() > 0) io.poll();
  }
}
BENCHMARK(BM_LogLineToTerminal);

void BM_PlainWriteToTerminal(benchmark::State& state) {
  DrainedTerminal terminal;
  const std::string line = kLine + "\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(::write(terminal.terminal(), line.data(), line.size()));
}
BENCHMARK(BM_PlainWriteToTerminal);

}  // namespace
