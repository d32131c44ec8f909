/*
 * Sends datagrams from a chosen loopback address and builds the OSC bytes to put in them. The
 * constructor binds first, so the source address is fixed before connect() sets the destination
 * that send() relies on. The osc_wire functions return plain strings that nest: padded() and
 * int32() make up messages, and messages become elements of a bundle.
 */
#include "support/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace testing_support {

UdpSender::UdpSender(const std::string& address, int toPort)
    : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  // The port in `local` is still zero here, so the kernel picks a free one, which getsockname()
  // reads back below.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    // The destructor does not run for a constructor that throws, hence the close just before.
    throw std::runtime_error("cannot bind " + address);
  }
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(toPort));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

UdpSender::~UdpSender() {
  ::close(fd_);
}

bool UdpSender::send(const std::string& bytes) const {
  return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

namespace osc_wire {

std::string padded(std::string text) {
  // The terminator comes before the padding, so "abc" takes 4 bytes but "abcd" takes 8.
  text.push_back('\0');
  while (text.size() % 4 != 0) text.push_back('\0');
  return text;
}

std::string int32(std::uint32_t value) {
  const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  return std::string(bytes, 4);
}

std::string message(const std::string& address, const std::string& tags,
                    const std::string& arguments) {
  return padded(address) + padded(tags) + arguments;
}

std::string bundle(std::uint64_t tag, const std::vector<std::string>& elements) {
  std::string out = padded("#bundle") + int32(static_cast<std::uint32_t>(tag >> 32)) +
                    int32(static_cast<std::uint32_t>(tag));
  for (const std::string& element : elements) {
    // Each element is preceded by its size in bytes, not counting the size field itself.
    out += int32(static_cast<std::uint32_t>(element.size())) + element;
  }
  return out;
}

std::uint64_t timeTagIn(double seconds) {
  // NTP counts from 1900 and the system clock from 1970, hence the added seconds. The upper 32
  // bits hold whole seconds and the lower 32 the fraction: half a second becomes 0x80000000.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      2208988800.0 + seconds;
  const double whole = std::floor(now);
  return (static_cast<std::uint64_t>(whole) << 32) |
         static_cast<std::uint64_t>((now - whole) * 4294967296.0);
}

std::vector<std::string> datagramsThatLog() {
  const std::string tail(600, 'x');
  // The bundle is tagged an hour ahead; "/broken" is 7 bytes, with neither terminator nor padding.
  return {
      message("/unknown/" + tail, ","),
      message("/cards/wlive/1/$stat/state" + tail, ","),
      bundle(timeTagIn(3600), {message("/far", ",")}),
      std::string("/broken"),
  };
}

}  // namespace osc_wire

}  // namespace testing_support
