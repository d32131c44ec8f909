// Datagrams in OSC wire form, sent as a given loopback host would send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A UDP socket bound to `address` on an ephemeral port and connected to 127.0.0.1:toPort:
// what it sends comes from that host, as the console's or a stranger's datagrams would.
class UdpSender {
 public:
  UdpSender(const std::string& address, int toPort);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  int port() const { return port_; }
  // False when the local stack refuses the datagram (ENOBUFS and the like).
  bool send(const std::string& bytes) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

namespace osc_wire {

std::string padded(std::string text);    // the text, its zero and zeros to a multiple of four
std::string int32(std::uint32_t value);  // big-endian
std::string message(const std::string& address, const std::string& tags,
                    const std::string& arguments = "");
// A bundle with the 64-bit time tag `tag` holding `elements` (each a whole message or bundle).
std::string bundle(std::uint64_t tag, const std::vector<std::string>& elements);
// The NTP time tag `seconds` from now.
std::uint64_t timeTagIn(double seconds);
// One datagram of each kind that makes the service print a line of outside input: an unknown
// address, an answer with arguments it does not expect, a bundle that waits, a malformed
// datagram; the first two long enough to be cut.
std::vector<std::string> datagramsThatLog();

}  // namespace osc_wire

}  // namespace testing_support
