// deckwarden: watches the console's card recorder and raises alerts through an MQTT broker.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/inherited.h"
#include "base/log.h"
#include "base/log_output.h"
#include "flags/flags.h"
#include "service/check.h"
#include "service/service.h"
#include "service/settings.h"

int main(int argc, char** argv) {
  // First of all: a closed standard descriptor would go to the first socket or eventfd opened.
  if (!base::fillClosedStandardDescriptors()) {
    base::printErrorLine("Cannot open /dev/null for a closed standard descriptor");
    return 1;
  }
  base::restoreEndingSignals();

  // In the journal, a start refused and why the service ended are errors like any other.
  const bool journal = base::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  const std::string errorLevel = journal ? "<3>" : "";
  flags::FlagSet options(argc > 0 ? argv[0] : "deckwarden");
  service::CommandLine line;
  service::registerOptions(options, line);
  if (const auto status = flags::parseOrReport(
          options, std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
          flags::processEnvironment(), errorLevel)) {
    return *status;
  }
  if (line.version) {
    base::printLine(service::versionLine());
    return 0;
  }
  if (const auto verdict = service::check(line.settings); !verdict) {
    base::printErrorLine(errorLevel + verdict.error());
    return 2;
  }

  // The service runs until its receiver cannot go on; a service manager must see that as a
  // failure. The process ends without an MQTT disconnect, so the will speaks for it.
  const service::End end = service::run(line.settings);
  base::printErrorLine(errorLevel + end.line);
  return end.exitStatus;
}
