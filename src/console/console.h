// The conversation with the console's card recorder: the console client, the status poll,
// the reply handler and the status table it keeps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/ticker.h"
#include "osc/osc.h"

// One of "REC", "PLAY", "PAUSE", "STOP" (the console's words) or "UNKNOWN".
using WingStatusWLiveState = std::string;

struct WingStatusWLiveSlot {
  std::int64_t Slot = 0;
  WingStatusWLiveState State = "UNKNOWN";
  std::chrono::nanoseconds Remaining{-1};  // recording time left on the card
  std::chrono::nanoseconds Current{-1};    // kept at its initial value
  // When an answer last set State and Remaining; empty until one does.
  std::optional<base::Clock::time_point> StateAnswered;
  std::optional<base::Clock::time_point> RemainingAnswered;
};

struct WingStatus {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // slot 1, then slot 2
};

// The process's one status table and the lock that guards all of its records.
extern WingStatus wingStatus;
extern std::mutex wingStatusMutex;

// An answered value counts this long (ten polls); after that it reads as before any answer,
// so that a console gone dark is judged as one that never answered.
inline constexpr std::chrono::seconds wingAnswerLifetime{10};

// The status table as one evaluation sees it.
struct WingStatusReading {
  std::array<WingStatusWLiveSlot, 2> WLiveSlots;  // expired values read "UNKNOWN" and -1 ns
  bool Answering = false;  // an answer refreshed some value within wingAnswerLifetime
};

// `slots` as they read at `now`: a State or Remaining that an answer set wingAnswerLifetime
// or longer ago reads as before any answer, each field on its own.
WingStatusReading wingFreshStatus(const std::array<WingStatusWLiveSlot, 2>& slots,
                                  base::Clock::time_point now);

// One copy of the status table, taken under its lock, as it reads at `now`.
WingStatusReading wingReadStatus(base::Clock::time_point now);

class WingConsoleAddresses;  // the addresses replies are accepted from
class WingStrangers;         // names the senders of ignored answers
class WingSendFailures;      // names a console that requests cannot reach

struct WingClient {
  osc::Client oscClient;                                   // the console, UDP port 2223
  const std::int64_t& recvPort;                            // the port replies are asked for
  base::Ticker& ticker;                                    // the monitor loop's tick source
  std::shared_ptr<WingConsoleAddresses> consoleAddresses;  // refreshed by every poll
  std::shared_ptr<WingStrangers> strangers;                // asked by the receiver
  std::shared_ptr<WingSendFailures> sendFailures;          // told by every poll
};

// Builds the console client for `host`; resolves the host once so that replies can be
// accepted before the first poll. `clock` paces the lines about strangers and failed sends.
WingClient newWingClient(const std::string& host, const std::int64_t& recvPort,
                         base::Ticker& ticker, base::Clock& clock = base::steadyClock());

// Sends one request without arguments and returns what the send reports.
std::error_code wingSendSimpleOSCMsg(const osc::Client& oscClient, const std::string& address);

// The status poll: state, sdfree, etime and tracks for slot 1, then for slot 2. A poll whose
// requests cannot be sent says so (see WingSendFailures).
void wingReqWLIVEStatus(WingClient& wing);

// The reply handler, called for every received message; answers are stamped with the
// process's steady clock.
void wingRecvMsg(const osc::Message& message);

// The reply handler for a message that arrived at `now`.
void wingRecvMsgAt(const osc::Message& message, base::Clock::time_point now);

// Reports how many of the reply handler's lines its limits left out, where the limits allow
// that line now; called about once a second, so a flood's tail is told when it ends.
void wingReportLeftOutLines();

// True when `sender` is one of the addresses the console's host resolves to (an IPv4-mapped
// IPv6 address counts as its IPv4 address).
bool wingIsConsole(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender);

// The receiver's filter: true for the console; any other sender is ignored, and named in a
// line now and then (see WingStrangers).
bool wingAcceptSender(const WingClient& wing, const boost::asio::ip::udp::endpoint& sender);
