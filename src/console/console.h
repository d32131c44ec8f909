// The conversation with the console's card recorder: the console client, the status poll,
// the reply handler and the status table it keeps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/ticker.h"
#include "osc/osc.h"

// One of "REC", "PLAY", "PAUSE", "STOP" (the console's words) or "UNKNOWN".
using WingStatusWLiveState = std::string;

struct WingStatusWLiveSlot {
  std::int64_t Slot = 0;
  WingStatusWLiveState State = "UNKNOWN";
  std::chrono::nanoseconds Remaining{-1};  // recording time left on the card
  std::chrono::nanoseconds Current{-1};    // kept at its initial value
};

struct WingStatus {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // slot 1, then slot 2
};

// The process's one status table and the lock that guards all of its records.
extern WingStatus wingStatus;
extern std::mutex wingStatusMutex;

class WingConsoleAddresses;  // the addresses replies are accepted from

struct WingClient {
  osc::Client oscClient;                                   // the console, UDP port 2223
  const std::int64_t& recvPort;                            // the port replies are asked for
  base::Ticker& ticker;                                    // the monitor loop's tick source
  std::shared_ptr<WingConsoleAddresses> consoleAddresses;  // refreshed by every poll
};

// Builds the console client for `host`; resolves the host once so that replies can be
// accepted before the first poll.
WingClient newWingClient(const std::string& host, const std::int64_t& recvPort,
                         base::Ticker& ticker);

// Sends one request without arguments; whatever the send reports is dropped.
void wingSendSimpleOSCMsg(const osc::Client& oscClient, const std::string& address);

// The status poll: state, sdfree, etime and tracks for slot 1, then for slot 2.
void wingReqWLIVEStatus(WingClient& wing);

// The reply handler, called for every received message.
void wingRecvMsg(const osc::Message& message);

// Reports how many of the reply handler's lines its limits left out, where the limits allow
// that line now; called about once a second, so a flood's tail is told when it ends.
void wingReportLeftOutLines();

// True when `sender` is one of the addresses the console's host resolves to (an IPv4-mapped
// IPv6 address counts as its IPv4 address).
bool wingIsConsole(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender);
