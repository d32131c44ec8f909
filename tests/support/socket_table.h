// The kernel's table of IPv4 sockets (/proc/net/tcp, /proc/net/udp), as a test sees the
// sockets of the programs it started.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// One row, its fields as the table writes them: addresses as "0100007F:PORT" in hex, the
// state as two hex digits, the queues as "TX:RX" in hex.
struct SocketRow {
  std::string local, remote, state, queues;
};

inline std::vector<SocketRow> socketTable(const std::string& path) {
  std::vector<SocketRow> rows;
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    SocketRow row;
    fields >> slot >> row.local >> row.remote >> row.state >> row.queues;
    rows.push_back(row);
  }
  return rows;
}

// 127.0.0.1:port as the table writes it.
inline std::string loopbackInTable(int port) {
  char text[16];
  std::snprintf(text, sizeof text, "0100007F:%04X", static_cast<unsigned>(port));
  return text;
}

}  // namespace testing_support
