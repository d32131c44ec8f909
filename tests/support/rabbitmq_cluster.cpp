#include "support/rabbitmq_cluster.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace testing_support {

namespace {

// The package's own scripts, not the wrappers in /usr/sbin, which switch to the user
// rabbitmq, who could not read this cluster's cookie.
const std::string kScripts = "/usr/lib/rabbitmq/bin/";
// In the command line of every VM and epmd of a cluster, with its owner's process ID after
// it: what a later test recognises as left behind by a test process that was killed.
const std::string kMarker = "deckwarden-rabbit-cluster-";

std::string randomCookie() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  std::string cookie;
  for (int i = 0; i < 32; ++i) cookie.push_back(kLetters[pick(device)]);
  return cookie;
}

// SIGKILLs the VMs and epmds of clusters whose test process is gone: a ctest time-out kills
// the test with SIGKILL, and only the start scripts die with it.
void removeOrphans() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    const auto at = cmdline.find(kMarker);
    if (at == std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(cmdline.c_str() + at + kMarker.size()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

// 127.0.1.2 as Erlang writes an address: {127,0,1,2}.
std::string erlangAddress(const std::string& address) {
  std::string term = "{" + address + "}";
  for (char& c : term)
    if (c == '.') c = ',';
  return term;
}

}  // namespace

std::string RabbitCluster::unusableReason() {
  for (const char* script : {"rabbitmq-server", "rabbitmqctl"}) {
    if (::access((kScripts + script).c_str(), X_OK) != 0)
      return kScripts + script +
             " is missing (Debian package rabbitmq-server, which scripts/install-deps --test "
             "installs)";
  }
  if (::access("/usr/bin/epmd", X_OK) != 0) return "epmd is missing (Debian package erlang-base)";
  return {};
}

RabbitCluster::RabbitCluster(std::vector<std::string> addresses, std::chrono::seconds netTick)
    : home_(dir_.file(kMarker + std::to_string(::getpid()))), netTick_(netTick) {
  removeOrphans();
  std::filesystem::create_directories(home_);
  {
    // The cookie is the password of the cluster's distribution: one for this cluster alone,
    // readable by its owner only, as Erlang demands.
    const std::string cookie = home_ + "/.erlang.cookie";
    std::ofstream(cookie) << randomCookie();
    ::chmod(cookie.c_str(), 0600);
  }
  std::ofstream(home_ + "/rabbitmq-env.conf") << "";
  // One epmd for every node, started by us so that it goes with the cluster; a node would
  // otherwise start one of its own that outlives it.
  std::string listen;
  for (const std::string& address : addresses) listen += "," + address;
  epmd_ = std::make_unique<Process>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "exec -a " + kMarker + std::to_string(::getpid()) +
                                   "-epmd /usr/bin/epmd -address 127.0.0.1" + listen});
  if (!waitForTcp("127.0.0.1", 4369, 10s)) throw std::runtime_error("epmd did not start");

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Node node;
    node.address = addresses[i];
    node.name = "rabbit" + std::to_string(i + 1) + "@" + node.address;
    node.dir = home_ + "/node" + std::to_string(i + 1);
    std::filesystem::create_directories(node.dir);
    // autoheal: once a frozen node answers again, the side that lost the partition restarts
    // and rejoins, as a cluster left alone at a venue would need.
    std::ofstream(node.dir + "/rabbitmq.conf")
        << "listeners.tcp.1 = " << node.address << ":5672\n"
        << "mqtt.listeners.tcp.1 = " << node.address << ":" << kMqttPort << "\n"
        << "mqtt.allow_anonymous = true\n"
        << "cluster_partition_handling = autoheal\n"
        << "log.console = false\n"
        << "log.file.level = info\n";
    std::ofstream(node.dir + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
    nodes_.push_back(std::move(node));
  }
  for (Node& node : nodes_) launch(node);
  for (Node& node : nodes_) awaitRunning(node);
  // The others join the first, at the same time.
  std::vector<std::thread> joins;
  std::vector<std::string> failures(nodes_.size());
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    joins.emplace_back([this, i, &failures] {
      for (const std::vector<std::string>& step : {std::vector<std::string>{"stop_app"},
                                                   {"join_cluster", nodes_[0].name},
                                                   {"start_app"}}) {
        if (!ctl(i, step, 60s)) {
          failures[i] = nodes_[i].name + ": rabbitmqctl " + step[0] + " failed";
          return;
        }
      }
    });
  }
  for (std::thread& join : joins) join.join();
  for (const std::string& failure : failures)
    if (!failure.empty()) throw std::runtime_error(failure + "\n" + log(&failure - &failures[0]));
  for (Node& node : nodes_) awaitRunning(node);
}

RabbitCluster::~RabbitCluster() {
  for (Node& node : nodes_) {
    if (node.vm > 0 && node.server) {
      ::kill(node.vm, SIGCONT);
      ::kill(node.vm, SIGKILL);
    }
    node.server.reset();
  }
  epmd_.reset();
}

std::map<std::string, std::string> RabbitCluster::environment(const Node& node) const {
  const std::string tick = "-kernel net_ticktime " + std::to_string(netTick_.count());
  return {
      {"HOME", home_},
      {"RABBITMQ_CONF_ENV_FILE", home_ + "/rabbitmq-env.conf"},
      {"RABBITMQ_NODENAME", node.name},
      {"RABBITMQ_USE_LONGNAME", "true"},
      {"RABBITMQ_NODE_IP_ADDRESS", node.address},
      {"RABBITMQ_NODE_PORT", "5672"},
      // Each node its own: the start-up check asks epmd, which knows names, not addresses.
      {"RABBITMQ_DIST_PORT", std::to_string(25672 + (&node - &nodes_[0]))},
      {"RABBITMQ_MNESIA_BASE", node.dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", node.dir + "/log"},
      {"RABBITMQ_CONFIG_FILE", node.dir + "/rabbitmq.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", node.dir + "/enabled_plugins"},
      {"RABBITMQ_PID_FILE", node.dir + "/pid"},
      {"ERL_CRASH_DUMP", node.dir + "/erl_crash.dump"},
      // The distribution listens on the node's own address alone, so that dropping that
      // address's packets cuts the node off entirely.
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS",
       tick + " -kernel inet_dist_use_interface " + erlangAddress(node.address)},
      {"RABBITMQ_CTL_ERL_ARGS", tick},
  };
}

void RabbitCluster::launch(Node& node) {
  std::filesystem::remove(node.dir + "/pid");
  Process::Options options;
  options.environment = environment(node);
  node.server = std::make_unique<Process>(std::vector<std::string>{kScripts + "rabbitmq-server"},
                                          std::move(options));
  node.vm = -1;
}

void RabbitCluster::awaitRunning(Node& node) {
  const std::size_t i = static_cast<std::size_t>(&node - &nodes_[0]);
  if (!ctl(i, {"wait", "--timeout", "90", node.dir + "/pid"}, 100s) ||
      !waitForTcp(node.address, kMqttPort, 30s))
    throw std::runtime_error(node.name + " did not start\n" + node.server->out() +
                             node.server->err() + log(i));
  std::istringstream(readFile(node.dir + "/pid")) >> node.vm;
}

std::string RabbitCluster::brokerList() const {
  std::string list;
  for (const Node& node : nodes_)
    list += (list.empty() ? "" : ",") + std::string("tcp://") + node.address + ":" +
            std::to_string(kMqttPort);
  return list;
}

void RabbitCluster::kill(std::size_t i) {
  Node& node = nodes_.at(i);
  if (node.vm > 0) ::kill(node.vm, SIGKILL);
  node.server.reset();
  node.vm = -1;
}

void RabbitCluster::start(std::size_t i) {
  launch(nodes_.at(i));
  awaitRunning(nodes_.at(i));
}

void RabbitCluster::freeze(std::size_t i) {
  ::kill(nodes_.at(i).vm, SIGSTOP);
}

void RabbitCluster::thaw(std::size_t i) {
  ::kill(nodes_.at(i).vm, SIGCONT);
}

std::optional<std::string> RabbitCluster::ctl(std::size_t i, std::vector<std::string> arguments,
                                              std::chrono::seconds timeout) const {
  const Node& node = nodes_.at(i);
  std::vector<std::string> argv = {kScripts + "rabbitmqctl", "-q", "-n", node.name};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Process::Options options;
  options.environment = environment(node);
  Process run(std::move(argv), std::move(options));
  if (run.waitExit(timeout) != 0) return std::nullopt;
  return run.out();
}

std::string RabbitCluster::log(std::size_t i) const {
  const Node& node = nodes_.at(i);
  return readFile(node.dir + "/log/" + node.name + ".log");
}

}  // namespace testing_support
