// What the receiver reports beside the messages, as values: a header without sockets, for
// those that handle the reports without owning a receiver.
#pragma once

namespace osc {

// Which bound dropped a packet, or a bundle inside one.
enum class DropKind {
  bundleTooFarAhead,  // its time tag lies beyond maxBundleAhead; the rest of the packet goes on
  waitingFull,        // keeping it would pass maxBundlesWaiting or maxBytesWaiting; the whole
                      // packet is dropped
};

}  // namespace osc
