/*
 * Words the log lines about OSC input that is dropped, ignored or unimplemented. Each of the five
 * kinds has its own LimitedLines, so a flood of one leaves the others' allowance untouched. The
 * methods hand over a lambda, so addresses and messages are formatted only for lines that get
 * through; flush() reports what was held back once a kind goes quiet.
 */
#include "console/lines.h"

#include "base/log.h"
#include "osc/address.h"
#include "osc/format.h"

namespace console {

namespace {

// "a.b.c.d:port" or "[v6]:port", escaped: on a venue network anything may claim to be a
// sender.
std::string senderText(const boost::asio::ip::udp::endpoint& from) {
  return base::escapeForLog(osc::endpointText(from));
}

std::string droppedLine(const boost::asio::ip::udp::endpoint& from, const std::string& reason) {
  return "Dropped OSC bundle from " + senderText(from) + ": " + reason;
}

}  // namespace

InputLines::InputLines(base::Clock& clock, const base::LineSink& print)
    : malformed_("Dropped malformed OSC packet", clock, print),
      farBundles_("Dropped OSC bundle, too far ahead", clock, print),
      waitingBundles_("Dropped OSC bundle, too much waiting", clock, print),
      unfitting_("Ignored OSC answer with unexpected arguments", clock, print),
      unimplemented_("Received unimplemented OSC Message.", clock, print) {}

void InputLines::malformed(const boost::asio::ip::udp::endpoint& from, const std::string& reason) {
  // Capturing by reference works because print() runs the lambda, if at all, before it returns.
  malformed_.print([&] {
    return "Dropped malformed OSC packet from " + senderText(from) + ": " +
           base::escapeForLog(reason);
  });
}

void InputLines::droppedTooFarAhead(const boost::asio::ip::udp::endpoint& from,
                                    const std::string& reason) {
  farBundles_.print([&] { return droppedLine(from, reason); });
}

void InputLines::droppedWaitingFull(const boost::asio::ip::udp::endpoint& from,
                                    const std::string& reason) {
  // Worded like a bundle too far ahead but counted separately; the left-out report names the kind.
  waitingBundles_.print([&] { return droppedLine(from, reason); });
}

void InputLines::unfitting(const osc::Message& message) {
  unfitting_.print([&] {
    return "Ignored OSC answer with unexpected arguments: " + osc::formatMessage(message);
  });
}

void InputLines::unimplemented(const osc::Message& message) {
  unimplemented_.print(
      [&] { return "Received unimplemented OSC Message.\n" + osc::formatMessage(message); });
}

void InputLines::flush() {
  // Pointers, since a list of the objects would hold copies, and flushing those would leave the
  // real counts standing.
  for (base::LimitedLines* lines :
       {&malformed_, &farBundles_, &waitingBundles_, &unfitting_, &unimplemented_}) {
    lines->flush();
  }
}

}  // namespace console
