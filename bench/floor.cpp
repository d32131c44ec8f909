// bench_floor: the least the status exchange costs. Once a second, on a fixed grid, it sends
// the eight status requests of a poll, byte for byte as the service sends them, each from a
// socket of its own, then reads the eight answers on its receive socket. Nothing is parsed,
// nothing is judged, there is no broker: one thread and plain system calls.
//
//   bench_floor CONSOLE_ADDRESS RECEIVE_ADDRESS RECEIVE_PORT
//
// CONSOLE_ADDRESS and RECEIVE_ADDRESS are IPv4 literals; the console listens on its fixed port
// (console::kPort).
// Prints "ready" once bound, then runs until killed. Answers that do not come within half a
// second are given up, so a lost datagram never stalls the grid.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/port.h"

namespace {

// "/%PORT/cards/wlive/SLOT/$stat/VALUE", padded with NULs to four bytes, then ",\0\0\0".
std::vector<std::uint8_t> request(int recvPort, int slot, const char* value) {
  const std::string address =
      "/%" + std::to_string(recvPort) + "/cards/wlive/" + std::to_string(slot) + "/$stat/" + value;
  std::vector<std::uint8_t> out(address.begin(), address.end());
  out.resize(out.size() + 4 - out.size() % 4, 0);
  for (std::uint8_t byte : {',', '\0', '\0', '\0'}) out.push_back(byte);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_floor CONSOLE_ADDRESS RECEIVE_ADDRESS RECEIVE_PORT\n");
    return 2;
  }
  const char* consoleText = argv[1];
  const int recvPort = std::atoi(argv[3]);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(recvPort));
  if (inet_pton(AF_INET, argv[2], &local.sin_addr) != 1) return 2;
  const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "bench_floor: bind: %s\n", std::strerror(errno));
    return 1;
  }

  const timeval patience{.tv_sec = 0, .tv_usec = 500000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  std::vector<std::vector<std::uint8_t>> requests;
  for (int slot = 1; slot <= 2; ++slot) {
    for (const char* value : {"state", "sdfree", "etime", "tracks"}) {
      requests.push_back(request(recvPort, slot, value));
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::array<std::uint8_t, 65535> buffer;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    for (const auto& datagram : requests) {
      // Parsing the numeric address anew is the cheapest resolution there is.
      sockaddr_in console{};
      console.sin_family = AF_INET;
      console.sin_port = htons(console::kPort);
      if (inet_pton(AF_INET, consoleText, &console.sin_addr) != 1) return 2;
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (connect(fd, reinterpret_cast<sockaddr*>(&console), sizeof console) == 0) {
        (void)send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
    for (std::size_t answers = 0; answers < requests.size();) {
      const ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
      if (n >= 0) {
        ++answers;
      } else if (errno != EINTR) {
        break;  // the time-out: what is missing stays missing
      }
    }
  }
}
