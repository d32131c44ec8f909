/*
 * Limits how often ignored senders are named, with a bounded list of addresses and the time each
 * was last named, and a counter for datagrams that found no place in it.
 */
#include "console/strangers.h"

#include <algorithm>

#include "console/name.h"
#include "osc/address.h"

namespace console {

Strangers::Strangers(std::string consoleHost, base::Clock& clock)
    : consoleHost_(std::move(consoleHost)), clock_(clock) {
  named_.reserve(kRemembered);
}

std::vector<std::string> Strangers::ignored(const boost::asio::ip::udp::endpoint& sender) {
  const auto now = clock_.now();
  // Ports are left out of the comparison, so one host sending from many ports takes a single
  // entry.
  auto entry = std::find_if(named_.begin(), named_.end(),
                            [&](const Named& n) { return n.address == sender.address(); });
  if (entry != named_.end()) {
    // Repeats within the interval leave unnamed_ alone: it counts datagrams from addresses without
    // an entry, not distinct senders.
    if (now - entry->at < base::kTroubleInterval) return {};
    entry->at = now;
  } else if (named_.size() < kRemembered) {
    named_.push_back({sender.address(), now});
  } else {
    // Forgetting the oldest costs nothing once its minute is over: it would be named again.
    auto oldest = std::min_element(named_.begin(), named_.end(),
                                   [](const Named& a, const Named& b) { return a.at < b.at; });
    if (now - oldest->at < base::kTroubleInterval) {
      ++unnamed_;
      return {};
    }
    *oldest = {sender.address(), now};
  }

  std::vector<std::string> lines;
  // Reached only when this sender is to be named, so the pending count goes out ahead of its line.
  if (unnamed_ > 0) {
    lines.push_back("Ignored " + std::to_string(unnamed_) +
                    " more OSC answers from senders too many to name: not the " +
                    name(consoleHost_));
    unnamed_ = 0;
  }
  lines.push_back("Ignored OSC answer from " + osc::endpointText(sender) + ": not the " +
                  name(consoleHost_));
  return lines;
}

}  // namespace console
