// A festival's broker cluster on real packets: three RabbitMQ nodes, three consoles and three
// services that know every node, all in a network namespace of the test's own. The node that
// the services use is killed, another is frozen (SIGSTOP, and its packets dropped as a dead
// host's would be), and both come back; an alert falls due during each fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../names/name_server.h"
#include "../netfault/nft_table.h"
#include "support/process.h"
#include "support/rabbitmq_cluster.h"
#include "support/sanitizer.h"
#include "support/text.h"

using namespace std::chrono_literals;

namespace {

using namespace testing_support;
using Clock = std::chrono::system_clock;  // the subscribers stamp messages in this clock

const std::vector<std::string> kNodes = {"127.0.1.1", "127.0.1.2", "127.0.1.3"};
constexpr std::size_t kInstances = 3;
constexpr double kAlertAfter = 15;  // s of a stopped recording: console/ticks.h
constexpr double kMostLate = 15;    // s after it fell due
// Short enough that a frozen node is declared down while its alert waits for a PUBACK, long
// enough that a busy machine's scheduling does not split the cluster.
constexpr auto kNetTick = 10s;

double now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string topicOf(std::size_t instance) {
  return "cluster/" + std::to_string(instance + 1) + "/alert";
}

// A line of a program's output and when the test first saw it.
struct Stamped {
  double at;
  std::string text;
};

// The whole lines of a process's output, each stamped when `poll` first finds it.
class StampedLines {
 public:
  explicit StampedLines(const Process& process) : process_(process) {}
  void poll() {
    const std::string out = process_.out();
    const std::size_t end = out.rfind('\n');
    if (end == std::string::npos || end + 1 <= seen_) return;
    const double at = now();
    for (const std::string& line : lines(out.substr(seen_, end + 1 - seen_)))
      lines_.push_back({at, line});
    seen_ = end + 1;
  }
  const std::vector<Stamped>& all() const { return lines_; }
  std::vector<Stamped> starting(const std::string& prefix, double from = 0) const {
    std::vector<Stamped> found;
    for (const Stamped& line : lines_)
      if (line.at >= from && line.text.starts_with(prefix)) found.push_back(line);
    return found;
  }

 private:
  const Process& process_;
  std::size_t seen_ = 0;
  std::vector<Stamped> lines_;
};

// The node that `pid` holds an established MQTT connection to, from the kernel's socket
// table of this namespace and the process's descriptors.
std::optional<std::size_t> nodeOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ignored;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "01" || !inodes.contains(inode)) continue;
    unsigned a = 0, port = 0;
    if (std::sscanf(remote.c_str(), "%8X:%4X", &a, &port) != 2 ||
        port != static_cast<unsigned>(RabbitCluster::kMqttPort))
      continue;
    const std::string address = std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
                                "." + std::to_string((a >> 16) & 0xff) + "." +
                                std::to_string(a >> 24);
    for (std::size_t n = 0; n < kNodes.size(); ++n)
      if (kNodes[n] == address) return n;
  }
  return std::nullopt;
}

struct Wingsim {
  explicit Wingsim(const std::string& address)
      : process({WINGSIM_BIN, "-listen", address}, {.pipeStdin = true}) {
    EXPECT_TRUE(process.waitForOutText("wingsim listening on", 5s)) << process.err();
  }
  void slots(const std::string& state) {
    process.writeStdin("slot1 " + state + "\nslot2 " + state + "\n");
  }
  Process process;
};

// The alerts on every node as they arrive, stamped by the subscriber itself. A subscriber
// whose node was killed is started again with the node.
class AlertWatch {
 public:
  explicit AlertWatch(const RabbitCluster& cluster) : cluster_(cluster) {
    for (std::size_t n = 0; n < cluster.size(); ++n) subscribe(n);
  }
  void subscribe(std::size_t node) {
    subscribers_.push_back(std::make_unique<Process>(std::vector<std::string>{
        "mosquitto_sub", "-h", cluster_.address(node), "-p",
        std::to_string(RabbitCluster::kMqttPort), "-i", "watch-" + std::to_string(++started_), "-q",
        "1", "-t", "cluster/+/alert", "-F", "%U %t %p"}));
    // Subscribed once a message of its own comes back through the node.
    const std::string probe = "cluster/probe" + std::to_string(started_) + "/alert";
    EXPECT_TRUE(eventually(
        [&] {
          Process({"mosquitto_pub", "-h", cluster_.address(node), "-p",
                   std::to_string(RabbitCluster::kMqttPort), "-t", probe, "-m", "probe"})
              .waitExit(5s);
          return subscribers_.back()->waitForOutText(probe, 1s);
        },
        20s))
        << "no subscription on " << cluster_.address(node) << subscribers_.back()->err();
  }
  // The arrival times of the messages on `topic`, earliest first, over every subscriber.
  std::vector<double> arrivals(const std::string& topic) const {
    std::vector<double> times;
    for (const auto& subscriber : subscribers_) {
      for (const std::string& line : lines(subscriber->out())) {
        std::istringstream fields(line);
        double at = 0;
        std::string on;
        if (fields >> at >> on && on == topic) times.push_back(at);
      }
    }
    std::sort(times.begin(), times.end());
    return times;
  }

 private:
  const RabbitCluster& cluster_;
  int started_ = 0;
  std::vector<std::unique_ptr<Process>> subscribers_;
};

// Skips, saying why, where the cluster cannot be made or its figures would mean nothing.
std::string whyNot() {
  if (kSanitized)
    return "minutes of real time on a cluster, whose timing means nothing under a sanitizer; "
           "the session tests run the same failover paths there";
  if (underEmulation())
    return "the service under user-mode emulation cannot keep the cluster's real-time bounds";
  if (std::string why = RabbitCluster::unusableReason(); !why.empty()) return why;
  if (std::string why = enterNamespacesOfOurOwn(); !why.empty()) return why;
  return NftTable::unusableReason();
}

TEST(BrokerCluster, AnAlertDueWhileItsNodeIsKilledOrFrozenArrivesInTime) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  const double begun = now();
  RabbitCluster cluster(kNodes, kNetTick);
  std::cout << "[cluster] 3 nodes up and joined in " << std::fixed << std::setprecision(1)
            << now() - begun << " s" << std::endl;
  AlertWatch watch(cluster);

  std::vector<std::unique_ptr<Wingsim>> consoles;
  std::vector<std::unique_ptr<Process>> services;
  std::vector<std::unique_ptr<StampedLines>> logs;
  for (std::size_t i = 0; i < kInstances; ++i) {
    const std::string id = std::to_string(i + 1);
    consoles.push_back(std::make_unique<Wingsim>("127.0.2." + id));
    services.push_back(std::make_unique<Process>(std::vector<std::string>{
        DECKWARDEN_BIN, "-wing", "127.0.2." + id, "-recvIP", "127.0.0.1", "-recv",
        std::to_string(freeUdpPort()), "-mqttbroker", cluster.brokerList(), "-mqttqos", "1",
        "-mqttclientid", "festival-" + id, "-mqtttopic", topicOf(i), "-mqttstatustopic",
        "cluster/" + id + "/status"}));
    logs.push_back(std::make_unique<StampedLines>(*services.back()));
  }
  // Every wait of the test goes through here, so that each line is stamped within 50 ms.
  auto pause = [&](double seconds) {
    const double until = now() + seconds;
    while (now() < until) {
      for (auto& log : logs) log->poll();
      std::this_thread::sleep_for(50ms);
    }
    for (auto& log : logs) log->poll();
  };
  auto nodesInUse = [&] {
    std::vector<std::optional<std::size_t>> in(kInstances);
    for (std::size_t i = 0; i < kInstances; ++i) in[i] = nodeOf(services[i]->pid());
    return in;
  };
  for (double waited = 0; waited < 20; waited += 0.5) {
    const auto in = nodesInUse();
    if (std::all_of(in.begin(), in.end(), [](const auto& n) { return n.has_value(); })) break;
    pause(0.5);
  }
  for (std::size_t i = 0; i < kInstances; ++i)
    ASSERT_TRUE(nodeOf(services[i]->pid())) << "instance " << i + 1 << " never connected\n"
                                            << services[i]->out() << services[i]->err();

  NftTable table;
  struct Fault {
    std::size_t node;
    double from;                         // when it began
    double until = 0;                    // when the node was back
    std::vector<std::size_t> instances;  // those that used the node then
  };
  std::vector<Fault> faults;
  // One episode: every console stops recording, `act` runs `lead` seconds before the alert
  // falls due, and once it is due and `settle` seconds more have passed, `undo` runs and the
  // consoles record again.
  auto episode = [&](const char* name, double lead, auto act, double settle, auto undo) {
    std::cout << "[cluster] " << name << std::endl;
    for (auto& console : consoles) console->slots("STOP");
    pause(kAlertAfter - lead);
    act();
    pause(lead + settle);
    undo();
    for (auto& console : consoles) console->slots("REC");
    pause(3);
  };
  auto faultOnNodeOf = [&](std::size_t instance) {
    const auto in = nodesInUse();
    Fault fault{in[instance].value_or(0), now(), {}};
    for (std::size_t i = 0; i < kInstances; ++i)
      if (in[i] == fault.node) fault.instances.push_back(i);
    faults.push_back(fault);
    return fault.node;
  };

  episode(
      "every node up", 0, [] {}, 5, [] {});
  std::size_t killed = 0;
  episode(
      "the node in use killed a second before the alert", 1,
      [&] {
        killed = faultOnNodeOf(0);
        cluster.kill(killed);
        std::cout << "[cluster] killed " << kNodes[killed] << std::endl;
      },
      5,
      [&] {
        const double restarting = now();
        faults.back().until = now();
        cluster.start(killed);
        watch.subscribe(killed);
        std::cout << "[cluster] " << kNodes[killed] << " back after " << now() - restarting << " s"
                  << std::endl;
      });
  std::size_t frozen = 0;
  episode(
      "the node in use frozen 3 s before the alert", 3,
      [&] {
        frozen = faultOnNodeOf(0);
        cluster.freeze(frozen);
        table.drop({{.counter = "to_frozen", .match = "ip daddr " + kNodes[frozen]},
                    {.counter = "from_frozen", .match = "ip saddr " + kNodes[frozen]}});
        std::cout << "[cluster] froze " << kNodes[frozen] << std::endl;
      },
      kMostLate + 5,
      [&] {
        faults.back().until = now();
        table.heal();
        cluster.thaw(frozen);
        std::cout << "[cluster] thawed " << kNodes[frozen] << std::endl;
      });
  // The cluster heals the partition that the frozen node left; the next episode finds
  // every node back.
  pause(10);
  episode(
      "every node back", 0, [] {}, 5, [] {});

  // Every alert that fell due reached a subscriber, none more than 15 s late; each instance
  // had one for each episode.
  std::ostringstream summary;
  summary << std::fixed << std::setprecision(1);
  for (std::size_t i = 0; i < kInstances; ++i) {
    // One alert falls due in each episode; a line that a resend may add does not count again.
    std::vector<Stamped> due;
    for (const Stamped& line : logs[i]->starting("Sending alert: "))
      if (due.empty() || line.at - due.back().at > kAlertAfter) due.push_back(line);
    const auto arrived = watch.arrivals(topicOf(i));
    EXPECT_EQ(due.size(), 4u) << "instance " << i + 1 << "\n" << services[i]->out();
    for (const Stamped& alert : due) {
      const auto first = std::lower_bound(arrived.begin(), arrived.end(), alert.at - 2);
      const bool came = first != arrived.end() && *first < alert.at + 25;
      summary << "[cluster] instance " << i + 1 << " alert due at +" << alert.at - begun
              << " s: " << (came ? "arrived " : "lost");
      if (came) summary << std::max(0.0, *first - alert.at) << " s later";
      summary << "\n";
      EXPECT_TRUE(came) << "instance " << i + 1 << ": the alert due at +" << alert.at - begun
                        << " s never arrived\n"
                        << services[i]->out();
      if (came) {
        EXPECT_LT(*first - alert.at, kMostLate)
            << "instance " << i + 1 << ": the alert due at +" << alert.at - begun << " s\n"
            << services[i]->out();
      }
    }
  }
  std::cout << summary.str();

  // Every instance on a killed or frozen node said that it lost that node while the fault
  // lasted, not once the node was back and closed the connection itself.
  for (const Fault& fault : faults) {
    for (std::size_t i : fault.instances) {
      bool told = false;
      for (const Stamped& line : logs[i]->starting("Lost the connection to ", fault.from))
        told = told ||
               (line.text.find(kNodes[fault.node]) != std::string::npos && line.at < fault.until);
      EXPECT_TRUE(told) << "instance " << i + 1 << " did not say that it lost "
                        << kNodes[fault.node] << " in the " << fault.until - fault.from
                        << " s that it was gone\n"
                        << services[i]->out();
    }
  }
  EXPECT_GT(table.dropped("to_frozen"), 0);
  for (std::size_t i = 0; i < kInstances; ++i)
    EXPECT_TRUE(services[i]->running()) << services[i]->out() << services[i]->err();
  std::cout << "[cluster] wall time " << now() - begun << " s" << std::endl;
}

}  // namespace
