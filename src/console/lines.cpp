/*
 * Turns reports about incoming packets and answers into log lines, each kind through a limiter of
 * its own. The reporting methods hand their limiter a callable that builds the text, and flush()
 * goes through the same limiters.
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

}  // namespace

// The titles name no sender, because one limiter serves all senders of its kind.
WingInputLines::WingInputLines(const base::LineSink& print)
    : malformed_("Dropped malformed OSC packet", print),
      farBundles_("Dropped OSC bundle, too far ahead", print),
      waitingBundles_("Dropped OSC bundle, too much waiting", print),
      unfitting_("Ignored OSC answer with unexpected arguments", print),
      unimplemented_("Received unimplemented OSC Message.", print) {}

void WingInputLines::malformed(const boost::asio::ip::udp::endpoint& from,
                               const std::string& reason) {
  // The callable holds references to the arguments, so it must not be kept beyond this call.
  malformed_.print([&] {
    return "Dropped malformed OSC packet from " + senderText(from) + ": " +
           base::escapeForLog(reason);
  });
}

void WingInputLines::dropped(const boost::asio::ip::udp::endpoint& from, osc::DropKind kind,
                             const std::string& reason) {
  // Every kind but bundleTooFarAhead falls to the waiting limiter; a new DropKind would be counted
  // there too unless this choice is extended.
  base::LimitedLines& lines =
      kind == osc::DropKind::bundleTooFarAhead ? farBundles_ : waitingBundles_;
  lines.print([&] { return "Dropped OSC bundle from " + senderText(from) + ": " + reason; });
}

void WingInputLines::unfitting(const osc::Message& message) {
  unfitting_.print([&] {
    return "Ignored OSC answer with unexpected arguments: " + osc::formatMessage(message);
  });
}

void WingInputLines::unimplemented(const osc::Message& message) {
  unimplemented_.print(
      [&] { return "Received unimplemented OSC Message.\n" + osc::formatMessage(message); });
}

void WingInputLines::flush() {
  // A limiter added to the class must be listed here as well, or this call passes it over.
  for (base::LimitedLines* lines :
       {&malformed_, &farBundles_, &waitingBundles_, &unfitting_, &unimplemented_}) {
    lines->flush();
  }
}

}  // namespace console
