// The files that set up TLS to the broker, and whether a broker URL asks for TLS at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

// The files that set up TLS to the broker, read again for every connection so that renewed
// certificates take effect without a restart. An empty name leaves its part as it was: the
// system's trusted roots, no client certificate.
struct TlsFiles {
  std::string caFile;    // PEM certificates trusted in place of the system's roots
  std::string certFile;  // PEM client certificate (chain), presented when the broker asks
  std::string keyFile;   // PEM private key of certFile; empty: the key is in certFile
};

enum class TlsFile { caFile, certFile, keyFile };

// Why the TLS files cannot be used: which one, and a few words. The text never holds the
// key's contents.
struct TlsFilesProblem {
  TlsFile file = TlsFile::caFile;
  std::string path;
  std::string reason;
  bool operator==(const TlsFilesProblem&) const = default;
};

// Reads the files as a connection would: nullopt when they are all usable (or all empty).
std::optional<TlsFilesProblem> checkTlsFiles(const TlsFiles& files);

// True when the broker URL's scheme puts TLS on the connection (mqtts and its spellings, wss);
// false also when it cannot be parsed.
bool usesTls(std::string_view server);

}  // namespace mqtt
