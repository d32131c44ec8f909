// A real broker cluster for tests: RabbitMQ nodes with the MQTT plugin, each on a loopback
// address of its own, joined into one cluster, that a test can kill, freeze and bring back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/process.h"

namespace testing_support {

class RabbitCluster {
 public:
  static constexpr int kMqttPort = 1883;

  // Why no cluster can be started here (rabbitmq-server not installed), or empty.
  static std::string unusableReason();

  // One node on each of `addresses`, every one in the same folder of this process, joined to
  // the first; returns once each accepts MQTT clients. All of them share one Erlang cookie
  // made for this cluster alone. `netTick` is the Erlang net tick time: a node that stops
  // answering is declared down between 0.75 and 1.25 of it. Throws when the cluster does not
  // come up, saying which node and with its log.
  RabbitCluster(std::vector<std::string> addresses, std::chrono::seconds netTick);
  ~RabbitCluster();  // every node and the epmd, SIGKILLed and reaped
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  std::size_t size() const { return nodes_.size(); }
  const std::string& address(std::size_t node) const { return nodes_.at(node).address; }
  // "tcp://ADDRESS:1883,..." for every node, in order.
  std::string brokerList() const;

  void kill(std::size_t node);  // SIGKILL: its sockets close at once
  // Starts a killed node again on its own files: it rejoins the cluster by itself. Returns
  // once it accepts MQTT clients; throws otherwise.
  void start(std::size_t node);
  // SIGSTOP and SIGCONT of the node's Erlang VM; its sockets stay open. The packets that
  // the kernel still answers for it are the caller's to drop.
  void freeze(std::size_t node);
  void thaw(std::size_t node);
  bool running(std::size_t node) const { return nodes_.at(node).server != nullptr; }

  // rabbitmqctl against the node; its output, or nullopt when it failed or took over `timeout`.
  std::optional<std::string> ctl(std::size_t node, std::vector<std::string> arguments,
                                 std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // The node's own log so far.
  std::string log(std::size_t node) const;

 private:
  struct Node {
    std::string address, name, dir;
    std::unique_ptr<Process> server;
    pid_t vm = -1;  // the Erlang VM, a child of the start script
  };
  std::map<std::string, std::string> environment(const Node& node) const;
  void launch(Node& node);
  void awaitRunning(Node& node);

  TempDir dir_;
  std::string home_;  // holds the cookie
  std::chrono::seconds netTick_;
  std::unique_ptr<Process> epmd_;
  std::vector<Node> nodes_;
};

}  // namespace testing_support
