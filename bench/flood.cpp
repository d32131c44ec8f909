// bench_flood: sends a burst of the console's status answers to one UDP port, as fast as the
// kernel takes them, from sockets bound to the console's address (the service only accepts
// answers from there). Prints the monotonic start and end of the burst in nanoseconds.
//
//   bench_flood FROM_ADDRESS TO_ADDRESS TO_PORT COUNT [THREADS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// OSC strings end with a NUL and pad to four bytes.
void putString(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  // The pad is one to four bytes, never zero, so the terminating NUL is always there: ",s" gets 2,
  // "2:00:00" gets 1, and ",sif", already four long, gets 4 more.
  const std::size_t pad = 4 - text.size() % 4;
  out.insert(out.end(), pad, 0);
}

// Appends the highest byte first whatever the host's byte order: 7200 becomes 00 00 1C 20.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

std::vector<std::uint8_t> stateAnswer(int slot, const std::string& state) {
  std::vector<std::uint8_t> out;
  putString(out, "/cards/wlive/" + std::to_string(slot) + "/$stat/state");
  putString(out, ",s");
  putString(out, state);
  return out;
}

// The text argument is fixed, so it agrees with the two numbers only for 7200000 milliseconds,
// which gives the integer 7200.
std::vector<std::uint8_t> sdfreeAnswer(int slot, float milliseconds) {
  std::vector<std::uint8_t> out;
  putString(out, "/cards/wlive/" + std::to_string(slot) + "/$stat/sdfree");
  putString(out, ",sif");
  putString(out, "2:00:00");
  putBigEndian(out, static_cast<std::uint32_t>(milliseconds / 1000));
  // The float's bits are copied unchanged into an integer, so that putBigEndian can write them in
  // network order; a cast would convert the value instead.
  std::uint32_t bits;
  std::memcpy(&bits, &milliseconds, sizeof bits);
  putBigEndian(out, bits);
  return out;
}

std::int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_flood FROM_ADDRESS TO_ADDRESS TO_PORT COUNT [THREADS]\n");
    return 2;
  }
  // The port stays zero, so the kernel picks a free one at each bind and several sockets can share
  // the address.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[1], &from.sin_addr) != 1 ||
      inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
    std::fprintf(stderr, "bench_flood: addresses must be IPv4\n");
    return 2;
  }
  const long count = std::atol(argv[4]);
  const int threads = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;

  // The healthy answers a console gives, in turn.
  const std::vector<std::vector<std::uint8_t>> answers = {
      stateAnswer(1, "REC"), sdfreeAnswer(1, 7200000.0f), stateAnswer(2, "REC"),
      sdfreeAnswer(2, 7200000.0f)};

  std::vector<int> sockets;
  for (int t = 0; t < threads; ++t) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Connecting fixes the destination, which is why the message headers built below carry no
    // address.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "bench_flood: socket: %s\n", std::strerror(errno));
      return 1;
    }
    sockets.push_back(fd);
  }

  std::atomic<long> sent{0};
  const std::int64_t start = monotonicNs();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the workers, which are joined below.
    workers.emplace_back([&, t] {
      // The first workers take the remainder, one each: 10 datagrams over 4 threads make 3, 3, 2
      // and 2.
      const long share = count / threads + (t < count % threads ? 1 : 0);
      constexpr int kBatch = 64;
      std::vector<mmsghdr> batch(kBatch);
      std::vector<iovec> iov(kBatch);
      long done = 0;
      while (done < share) {
        const int n = static_cast<int>(std::min<long>(kBatch, share - done));
        for (int i = 0; i < n; ++i) {
          // Counting from done keeps the answers in turn across batches, also after a batch that
          // was sent only in part.
          const auto& answer = answers[(done + i) % answers.size()];
          iov[i] = {const_cast<std::uint8_t*>(answer.data()), answer.size()};
          batch[i] = {};
          batch[i].msg_hdr.msg_iov = &iov[i];
          batch[i].msg_hdr.msg_iovlen = 1;
        }
        // The kernel may take fewer than n messages; done then grows by that number and the next
        // batch starts at the first unsent one.
        const int r = sendmmsg(sockets[t], batch.data(), n, 0);
        if (r < 0) {
          // These errors are passing ones: nothing was counted, so the same batch is built and
          // tried again at once.
          if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
          std::fprintf(stderr, "bench_flood: send: %s\n", std::strerror(errno));
          return;
        }
        done += r;
      }
      sent += done;
    });
  }
  // Joining first makes the end time and the total cover every worker.
  for (auto& worker : workers) worker.join();
  const std::int64_t end = monotonicNs();
  std::printf("start %lld end %lld sent %ld\n", static_cast<long long>(start),
              static_cast<long long>(end), sent.load());
  for (int fd : sockets) close(fd);
  return sent.load() == count ? 0 : 1;
}
