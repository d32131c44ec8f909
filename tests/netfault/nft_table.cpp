/*
 * Builds nft commands as text, runs them through the shell and reads the results back from what
 * nft prints. Each NftTable owns one kernel table, made by the constructor and deleted by the
 * destructor. The table's name carries the process id, so test processes running side by side keep
 * to their own rules, and a leftover table can be traced to its dead owner. Rule changes go
 * through a script file so that they take effect together; queries are single commands. Asking
 * unusableReason() first tells a test whether the constructor can be expected to succeed.
 */
#include "nft_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace testing_support {

namespace {

const std::string kPrefix = "deckwarden_netfault_";

struct Result {
  // Stays -1 when the command could not be started or was ended by a signal; otherwise it becomes
  // the exit code.
  int status = -1;
  std::string output;  // standard output and standard error together
};

Result run(const std::string& command) {
  Result result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs an nft script as one transaction: all of it takes effect, or none.
Result runScript(const std::string& script) {
  testing_support::TempDir dir;
  const std::string path = dir.file("rules.nft");
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before nft opens it.
  std::ofstream(path) << script;
  return run("nft -f " + path);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Tables named by a test process that is gone: a killed test (a ctest time-out) never ran
// its destructor.
void removeOrphans() {
  const Result tables = run("nft list tables");
  if (tables.status != 0) return;
  const std::regex line("table inet " + kPrefix + "([0-9]+)_[0-9]+");
  std::istringstream in(tables.output);
  for (std::string entry; std::getline(in, entry);) {
    std::smatch m;
    if (!std::regex_search(entry, m, line)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH alone counts as
    // gone: EPERM would mean a live process of another user, whose table must stay.
    if (::kill(owner, 0) != 0 && errno == ESRCH)
      run("nft delete table inet " + m[0].str().substr(std::string("table inet ").size()));
  }
}

std::string newName() {
  static std::mutex mutex;
  static int counter = 0;
  // The second table of process 412 is deckwarden_netfault_412_2, the form from which
  // removeOrphans reads the owner.
  std::lock_guard guard(mutex);
  return kPrefix + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

std::string NftTable::unusableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    const Result version = run("nft --version");
    if (version.status != 0) {
      reason =
          "nft cannot be run (Debian package nftables, which scripts/install-deps installs): " +
          trimmed(version.output);
      return;
    }
    if (::geteuid() != 0) {
      reason = "changing nftables rules needs root, and this test runs as user " +
               std::to_string(::geteuid());
      return;
    }
    removeOrphans();
    try {
      // Making a real table on the input hook is what reveals missing kernel support. The probe's
      // destructor removes it at the end of the try block.
      NftTable probe;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  });
  return reason;
}

NftTable::NftTable() : name_(newName()) {
  const Result made = runScript("table inet " + name_ +
                                " {\n  chain input {\n    type filter hook input priority 0; "
                                "policy accept;\n  }\n}\n");
  if (made.status != 0)
    throw std::runtime_error("nft cannot make a table on the input hook: " + trimmed(made.output));
}

NftTable::~NftTable() {
  run("nft delete table inet " + name_);
}

void NftTable::drop(const std::vector<Drop>& drops) {
  std::ostringstream script;
  for (const Drop& d : drops) {
    if (std::find(counters_.begin(), counters_.end(), d.counter) == counters_.end()) {
      script << "add counter inet " << name_ << " " << d.counter << "\n";
      counters_.push_back(d.counter);
    }
    if (!d.sourcePorts.empty() &&
        std::find(sets_.begin(), sets_.end(), d.sourcePorts) == sets_.end()) {
      script << "add set inet " << name_ << " " << d.sourcePorts
             << " { type inet_service; flags dynamic; }\n";
      sets_.push_back(d.sourcePorts);
    }
  }
  // Flushing takes away the chain's rules but neither counters nor sets, so counts carry over.
  // With no drops this line is the whole script, which is how heal() works.
  script << "flush chain inet " << name_ << " input\n";
  // The source port goes into the set before `drop`, because that verdict ends the rule.
  for (const Drop& d : drops)
    script << "add rule inet " << name_ << " input " << d.match
           << (d.sourcePorts.empty() ? "" : " add @" + d.sourcePorts + " { th sport }")
           << " counter name " << d.counter << " drop\n";
  const Result applied = runScript(script.str());
  if (applied.status != 0)
    throw std::runtime_error("nft refused the rules:\n" + script.str() + trimmed(applied.output));
}

// Gives -1 when the counter cannot be listed, so 0 means that it exists and has counted nothing.
// "packets 12 bytes 720" gives 12.
long NftTable::dropped(const std::string& counter) const {
  const Result listed = run("nft list counter inet " + name_ + " " + counter);
  std::smatch m;
  static const std::regex packets("packets ([0-9]+)");
  if (listed.status != 0 || !std::regex_search(listed.output, m, packets)) return -1;
  return std::stol(m[1]);
}

std::size_t NftTable::remembered(const std::string& sourcePorts) const {
  const Result listed = run("nft list set inet " + name_ + " " + sourcePorts);
  const auto open = listed.output.find("elements = {");
  if (listed.status != 0 || open == std::string::npos) return 0;
  // Cutting out the braces' contents keeps the digits of the table's own name out of the count:
  // "elements = { 40001, 40002 }" gives 2.
  const std::string elements = listed.output.substr(open, listed.output.find('}', open) - open);
  static const std::regex port("[0-9]+");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(elements.begin(), elements.end(), port), {}));
}

}  // namespace testing_support
