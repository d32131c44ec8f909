// bench_recv_loop: the least a receiver can do with a datagram: take it off the socket and
// count it. Prints "ready" once bound, and "marker COUNT NANOSECONDS" (the monotonic clock)
// when a datagram starting with "/bench/marker" arrives, and counts afresh.
//
//   bench_recv_loop ADDRESS PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_recv_loop ADDRESS PORT\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "bench_recv_loop: bind: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  static constexpr char kMarker[] = "/bench/marker";
  std::vector<char> buffer(65535);
  long count = 0;
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (static_cast<std::size_t>(n) >= sizeof kMarker - 1 &&
        std::memcmp(buffer.data(), kMarker, sizeof kMarker - 1) == 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("marker %ld %lld\n", count,
                  static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
      std::fflush(stdout);
      count = 0;
      continue;
    }
    ++count;
  }
}
