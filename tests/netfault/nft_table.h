// A bad network on loopback: an nftables table of the test's own that drops chosen packets.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One rule: the packets that `match` selects are dropped and counted in the named counter.
// Only the input hook is used, so that a dropped datagram looks to its sender as if it went
// out and was lost on the way (a drop on output makes the sender's sendto fail instead).
struct Drop {
  std::string counter;  // a name of letters and underscores
  std::string match;    // an nft match, e.g. "ip saddr 127.0.0.5 udp dport 20001"
  // When not empty, a set that remembers the source port of each dropped packet: for TCP
  // SYNs, one element for each connection attempt, however often its SYN is sent again.
  std::string sourcePorts = {};
};

class NftTable {
 public:
  // Why nft cannot be used here (not installed, no right to change rules, no kernel
  // support), or empty when it can. Also removes the tables of test processes that died
  // without removing theirs, which would still drop packets of ports since leased again.
  static std::string unusableReason();

  // A table with a unique name and no rules yet; throws when nft refuses it.
  NftTable();
  ~NftTable();  // removes the table, and with it every rule
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  // Replaces the table's rules by `drops`, in one transaction. Counters keep their counts.
  void drop(const std::vector<Drop>& drops);
  // Heals: no rule is left; the counters stay readable.
  void heal() { drop({}); }
  // Packets dropped so far by the rules that named `counter`.
  long dropped(const std::string& counter) const;
  // The source ports remembered so far in the set named `sourcePorts`.
  std::size_t remembered(const std::string& sourcePorts) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::string> counters_, sets_;
};

}  // namespace testing_support
