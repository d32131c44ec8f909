// wingsim: a simulated console card recorder. It answers deckwarden's status requests the way
// the console does, with slot states and card space set by options and changed at run time by
// commands on standard input, so that alerts can be tried without a console.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "base/port.h"
#include "console/port.h"
#include "flags/flags.h"
#include "osc/osc.h"

namespace {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The usage text, in two parts around the default port, which is the console's own.
constexpr std::string_view kUsageHead = R"(Usage: wingsim [options]

A simulated console card recorder (two card slots) for trying deckwarden without a console.
It listens for OSC status requests on UDP and answers them as the console does:

  request                             answer (address, type tags, values)
  /%PORT/cards/wlive/N/$stat/state    /cards/wlive/N/$stat/state   ,s    STATE
  /%PORT/cards/wlive/N/$stat/sdfree   /cards/wlive/N/$stat/sdfree  ,sif  H:MM:SS SECONDS MS
  /%PORT/cards/wlive/N/$stat/etime    /cards/wlive/N/$stat/etime   ,si   H:MM:SS SECONDS
  /%PORT/cards/wlive/N/$stat/tracks   /cards/wlive/N/$stat/tracks  ,i    32

N is the card slot, 1 or 2. sdfree carries the recording time left on the card, the last
value in milliseconds as a 32-bit float; etime is the time since the slot last went to REC
(0 while it is not recording). Answers are sent from the listening socket to port PORT of
the host that asked; a request without the "/%PORT" prefix is answered to the port it came
from. Any other datagram is ignored.

Options (one or two hyphens; the value as the next argument or after "="):
  -listen ADDRESS  address to listen on; an IPv6 address in brackets (default 127.0.0.1)
  -port N          UDP port to listen on (default )";
// Starts with the parenthesis that closes "(default " at the end of the head. Within either raw
// string a closing parenthesis must not be followed directly by a double quote, which would end
// the literal.
constexpr std::string_view kUsageTail = R"()
  -slot1 STATE     recorder state of slot 1, sent as given: REC, PLAY, PAUSE, STOP or any
                   other word (default REC)
  -slot2 STATE     recorder state of slot 2 (default REC)
  -free1 MS        recording time left on the card in slot 1, in milliseconds; a decimal
                   number, also nan or inf (default 7200000, two hours)
  -free2 MS        the same for slot 2 (default 7200000)
  -silent          answer nothing until "silent off"
  -h, -help        print this text

Once it listens it prints "wingsim listening on ADDRESS:PORT". Commands on standard input,
one per line, take effect at once; each one applied is confirmed by one line on standard
output:
  slot1 STATE, slot2 STATE   set a slot's recorder state      "slot1 state STOP"
  free1 MS, free2 MS         set a card's time left            "slot1 free 300000 ms"
  silent on, silent off      stop or resume answering          "silent on"
  quit                       exit with status 0                "quit"
Anything else is refused with a line on standard error.)";

// Joins the parts around the number, giving "(default 2223)" for the console's port.
std::string usage() {
  return std::string(kUsageHead) + std::to_string(console::kPort) + std::string(kUsageTail);
}

// The defaults match those in the usage text and in parseOptions, which sets both fields again
// from its own strings. A slot that starts in REC counts its recording time from here.
struct Slot {
  std::string state = "REC";
  float freeMilliseconds = 7200000.0f;
  Clock::time_point recordingSince = Clock::now();
};

// What the stdin commands change and the receiver reads.
struct Console {
  std::mutex mutex;
  std::array<Slot, 2> slots;
  bool silent = false;
};

// Ends the process with status 2, after the message and the whole usage on standard error. As it
// never returns, parseOptions can use a value right after the check that rejects a bad one.
[[noreturn]] void usageError(const std::string& message) {
  base::printErrorLine("wingsim: " + message);
  base::printErrorLine(usage());
  std::_Exit(2);
}

// The whole text must be a number: "2.5", "nan" and "inf" pass, while "12ms" leaves the end
// pointer before the "m" and is refused. Negative numbers pass as well.
std::optional<float> parseMilliseconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // Compared with the string's size rather than with a terminating zero, so a zero byte inside the
  // text is refused too.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The slot is 1 or 2 and is not checked here; callers see to that.
void setState(Console& console, int slot, const std::string& state) {
  std::lock_guard lock(console.mutex);
  Slot& record = console.slots[slot - 1];
  // Only a change into REC restarts the recording time. REC given again while recording lets etime
  // run on, whereas STOP and then REC starts it from 0. The test must come before the state is
  // overwritten.
  if (state == "REC" && record.state != "REC") record.recordingSince = Clock::now();
  record.state = state;
}

void setFree(Console& console, int slot, float milliseconds) {
  std::lock_guard lock(console.mutex);
  console.slots[slot - 1].freeMilliseconds = milliseconds;
}

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = console::kPort;
};

// Reads the options into the console and returns where to listen. Numbers are bound as text and
// parsed here, so that a bad one is reported with its flag and value. An error ends the process,
// so the caller gets only complete options.
Options parseOptions(int argc, char** argv, Console& console) {
  flags::FlagSet set("wingsim");
  std::string listen = "127.0.0.1";
  std::string port = std::to_string(console::kPort);
  std::array<std::string, 2> states = {"REC", "REC"};
  std::array<std::string, 2> free = {"7200000", "7200000"};
  set.bindString("listen", listen, "address to listen on");
  set.bindString("port", port, "UDP port to listen on");
  set.bindString("slot1", states[0], "recorder state of slot 1");
  set.bindString("slot2", states[1], "recorder state of slot 2");
  set.bindString("free1", free[0], "recording time left in slot 1, in milliseconds");
  set.bindString("free2", free[1], "recording time left in slot 2, in milliseconds");
  // Bound straight to the shared flag without the lock, which is fine only because the receiver
  // thread does not run yet.
  set.bindBool("silent", console.silent, "answer nothing until \"silent off\"");
  const flags::ParseResult result =
      set.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (result.outcome == flags::Outcome::help) {
    base::printErrorLine(usage());
    std::_Exit(0);
  }
  if (result.outcome == flags::Outcome::error) usageError(result.error);

  Options options{.listen = listen};
  if (const auto number = base::parsePort(port)) {
    options.port = *number;
  } else {
    usageError(flags::invalidValue("port", port, "not a port from 0 to 65535"));
  }
  for (int slot = 1; slot <= 2; ++slot) {
    // Any word is accepted as a state, so only the time below can be refused. With REC, the
    // default, the slot's starting time stays as it was.
    setState(console, slot, states[slot - 1]);
    const std::string& text = free[slot - 1];
    const auto milliseconds = parseMilliseconds(text);
    if (!milliseconds) {
      usageError(
          flags::invalidValue("free" + std::to_string(slot), text, "not a number of milliseconds"));
    }
    setFree(console, slot, *milliseconds);
  }
  return options;
}

// "H:MM:SS" of a span in seconds, as the console's display shows it.
std::string clockText(double seconds) {
  // A card time of nan or inf has no digits to show, and converting it to an integer would be
  // undefined.
  if (!std::isfinite(seconds)) return "-:--:--";
  const bool negative = seconds < 0;
  // The limit keeps the conversion within long long: 3.6e15 seconds are 1e12 hours, which also
  // fits the buffer. Fractions are dropped, so 2.5 ms show as "0:00:00".
  const auto whole = static_cast<long long>(std::min(std::fabs(seconds), 3.6e15));
  char text[48];
  // 7384 seconds give 7384 / 3600 = 2 hours, 7384 / 60 % 60 = 3 minutes and 7384 % 60 = 4 seconds:
  // "2:03:04".
  std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "", whole / 3600,
                whole / 60 % 60, whole % 60);
  return text;
}

// Makes every double safe to convert, as a cast from nan or from a value out of range is
// undefined. nan becomes 0, infinities become the nearest limit, and fractions are cut toward
// zero.
std::int32_t clampToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  // Written as a subtraction because 2147483648 itself does not fit a 32-bit int.
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(value);
}

// The answer to "/cards/wlive/N/$stat/VALUE", or nothing for any other address.
std::optional<osc::Message> answer(Console& console, std::string_view status) {
  constexpr std::string_view kCards = "/cards/wlive/";
  constexpr std::string_view kStat = "/$stat/";
  if (!status.starts_with(kCards)) return std::nullopt;
  std::string_view rest = status.substr(kCards.size());
  // The size is tested first, so rest[0] exists: at least one digit and the seven characters of
  // "/$stat/" are needed. Then "2/$stat/state" gives slot 2 and the value "state", while
  // "12/$stat/state" fails the check after the digit is removed.
  if (rest.size() < 1 + kStat.size() || (rest[0] != '1' && rest[0] != '2')) return std::nullopt;
  const int slot = rest[0] - '0';
  rest.remove_prefix(1);
  if (!rest.starts_with(kStat)) return std::nullopt;
  const std::string_view value = rest.substr(kStat.size());

  // Held until the message is built, so the values of one answer belong together even when a
  // command arrives meanwhile.
  std::lock_guard lock(console.mutex);
  const Slot& record = console.slots[slot - 1];
  osc::Message message{.address = std::string(status), .arguments = {}};
  if (value == "state") {
    message.arguments = {record.state};
  } else if (value == "sdfree") {
    // 600000 ms are 600 seconds, so the answer carries "0:10:00", 600 and 600000. The last is the
    // stored float itself, so fractions, nan and inf reach the asker unchanged.
    const double seconds = static_cast<double>(record.freeMilliseconds) / 1000.0;
    message.arguments = {clockText(seconds), clampToInt32(seconds), record.freeMilliseconds};
  } else if (value == "etime") {
    const double seconds =
        record.state == "REC"
            ? std::chrono::duration<double>(Clock::now() - record.recordingSince).count()
            : 0.0;
    message.arguments = {clockText(seconds), clampToInt32(seconds)};
  } else if (value == "tracks") {
    message.arguments = {std::int32_t{32}};
  } else {
    return std::nullopt;
  }
  return message;
}

// Works out where the answer goes, then what it is. The host is always the sender's; a prefix
// changes only the port. Whatever cannot be answered is dropped without a word.
void handleRequest(Console& console, udp::socket& socket, const osc::Message& request,
                   const udp::endpoint& sender) {
  std::string_view status = request.address;
  udp::endpoint destination = sender;
  if (status.starts_with("/%")) {
    // The search starts after "/%". In "/%9000/cards/wlive/1/$stat/state" the slash is at 6, so
    // the four characters from 2 on are the port, and the rest from the slash is the status
    // address.
    const auto slash = status.find('/', 2);
    if (slash == std::string_view::npos) return;
    const auto port = base::parsePort(status.substr(2, slash - 2));
    // Port 0 parses as a number but cannot be sent to.
    if (!port || *port == 0) return;
    destination.port(*port);
    status.remove_prefix(slash);
  }
  {
    // The lock ends with this block, since answer takes the same mutex and would otherwise block
    // for ever.
    std::lock_guard lock(console.mutex);
    if (console.silent) return;
  }
  const auto reply = answer(console, status);
  if (!reply) return;
  const auto datagram = osc::encodeMessage(*reply);
  boost::system::error_code ignored;
  // The error is taken and dropped: the throwing form would let one unreachable asker end the
  // receiver thread, and the program with it.
  socket.send_to(boost::asio::buffer(datagram), destination, 0, ignored);
}

void handlePacket(Console& console, udp::socket& socket, const osc::Packet& packet,
                  const udp::endpoint& sender) {
  if (const auto* message = std::get_if<osc::Message>(&packet)) {
    handleRequest(console, socket, *message, sender);
    return;
  }
  // Bundles are answered at once, whatever their time tag.
  const auto& bundle = std::get<osc::Bundle>(packet);
  for (const auto& message : bundle.messages) handleRequest(console, socket, message, sender);
  // Bundles may nest, so this calls itself; the messages of a level are answered before those of
  // the bundles inside it.
  for (const auto& inner : bundle.bundles) handlePacket(console, socket, inner, sender);
}

// The receiver thread's loop, which has no end: one datagram at a time, answered before the next
// is read. What does not decode as OSC is skipped.
void serve(Console& console, udp::socket& socket) {
  // Large enough for any UDP payload, so no request is cut short.
  std::vector<std::uint8_t> buffer(65535);
  while (true) {
    udp::endpoint sender;
    boost::system::error_code error;
    const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    if (error) {
      // The pause keeps an error that persists from turning the loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto decoded = osc::decodePacket(std::span(buffer.data(), size));
    if (const auto* packet = std::get_if<osc::Packet>(&decoded)) {
      handlePacket(console, socket, *packet, sender);
    }
  }
}

// Splits at runs of blanks, so "slot1  STOP" gives two words. The carriage return counts as a
// blank, which lets lines ending in CR LF work; an empty or blank line gives none.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos) return result;
    const auto end = line.find_first_of(" \t\r", at);
    result.push_back(line.substr(at, end - at));
    if (end == std::string::npos) return result;
    at = end;
  }
}

// Applies one line and confirms it only after the change, so whoever has read the confirmation can
// rely on the new state. A form that matches nothing, a bad number included, falls through to the
// refusal at the end.
void runCommand(Console& console, const std::string& line) {
  const auto command = words(line);
  if (command.empty()) return;
  const std::string& verb = command[0];
  if (command.size() == 1 && verb == "quit") {
    base::printLine("quit");
    // Leaves at once, as the receiver thread never ends and could not be joined.
    std::_Exit(0);
  }
  if (command.size() == 2) {
    const std::string& value = command[1];
    if (verb == "slot1" || verb == "slot2") {
      setState(console, verb == "slot1" ? 1 : 2, value);
      base::printLine(verb + " state " + value);
      return;
    }
    if (verb == "free1" || verb == "free2") {
      if (const auto milliseconds = parseMilliseconds(value)) {
        setFree(console, verb == "free1" ? 1 : 2, *milliseconds);
        // Repeats the number as typed, not as parsed: "free1 300000" is confirmed by "slot1 free
        // 300000 ms".
        base::printLine(std::string(verb == "free1" ? "slot1" : "slot2") + " free " + value +
                        " ms");
        return;
      }
    }
    if (verb == "silent" && (value == "on" || value == "off")) {
      {
        std::lock_guard lock(console.mutex);
        console.silent = value == "on";
      }
      base::printLine("silent " + value);
      return;
    }
  }
  base::printErrorLine("wingsim: unknown command: " + line);
}

}  // namespace

int main(int argc, char** argv) {
  Console console;
  const Options options = parseOptions(argc, argv, console);

  const std::string address = options.listen + ":" + std::to_string(options.port);
  const auto resolved = osc::resolveUdp(address, true);
  if (!resolved) {
    base::printErrorLine("wingsim: cannot resolve " + address + ": " + resolved.error().message());
    return 1;
  }
  const auto& endpoints = *resolved;
  if (endpoints.empty()) {
    base::printErrorLine("wingsim: cannot resolve " + address);
    return 1;
  }
  boost::asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code error;
  socket.open(endpoints.front().protocol(), error);
  // Bound only if the open succeeded, so the one check below reports whichever step failed.
  if (!error) socket.bind(endpoints.front(), error);
  if (error) {
    base::printErrorLine("wingsim: cannot listen on " + address + ": " + error.message());
    return 1;
  }
  // Printed once the socket is bound: from here on the system queues requests, even before the
  // receiver thread first reads.
  base::printLine("wingsim listening on " + address);

  // The thread uses the console and the socket by reference, so main must not return while it
  // runs.
  std::thread receiver([&] { serve(console, socket); });
  for (std::string line; std::getline(std::cin, line);) runCommand(console, line);
  // Without a standard input it goes on answering until it is killed.
  receiver.join();
  return 0;
}
