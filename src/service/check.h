// The settings that could never work, refused before anything starts, each told in the form
// of the parser's own refused values.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "service/settings.h"

namespace mqtt {
struct TlsFilesProblem;
}

namespace service {

// Passes, or fails with the line that refuses the settings: a console address no request can reach,
// a broker address that can never connect, a topic the broker would refuse, or discovery without a
// status topic. When several are wrong, the first in that order is told.
base::Verdict check(const Settings& settings);

// Passes, or fails with the line that refuses the TLS files; they are read only when the broker
// address names TLS. Service::start refuses with it, after the settings check() passed.
base::Verdict checkTlsFiles(const Settings& settings);

// Whether an entry of the broker option names TLS, so that the TLS files are read.
bool usesTls(const Settings& settings);

// A TLS file that cannot be used, as a refused value: the path is quoted, the reason never
// holds a key.
std::string describe(const mqtt::TlsFilesProblem& problem);

}  // namespace service
