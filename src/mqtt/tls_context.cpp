// Reading the TLS files into a client context, with a reason in a few words when one cannot
// be used.
#include "mqtt/tls_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/result.h"

namespace mqtt::detail {

namespace ssl = boost::asio::ssl;

namespace {

// Certificates and keys are a few kilobytes; a bound keeps a wrong path (a device, a log)
// from being read without end.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Holds either the whole text or an error, never part of a file.
struct FileText {
  std::string text;
  std::string error;  // set when the file cannot be read
};

FileText readFile(const std::string& path) {
  FileText out;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = std::string("cannot read it: ") + std::strerror(errno);
    return out;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::string("cannot read it: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the bound is held before the text is
    // dropped.
    if (out.text.size() > kMaxFileBytes) {
      out.error = "larger than 1 MiB";
      break;
    }
  }
  ::close(fd);
  if (!out.error.empty()) out.text.clear();
  return out;
}

// OpenSSL would ask for a passphrase on the terminal; an unattended service has none to give.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

// Reads straight from the string's memory without copying it, so `text` must outlive the Bio. The
// cast to int holds because readFile stops at 1 MiB.
struct Bio {
  explicit Bio(const std::string& text) : bio(BIO_new_mem_buf(text.data(), int(text.size()))) {}
  ~Bio() { BIO_free(bio); }
  BIO* bio;
};

// The certificates in PEM text; none when it holds none.
std::vector<X509*> readCertificates(const std::string& text) {
  // The caller owns the returned certificates and must free each one or hand it on. Other PEM
  // blocks, such as a private key in the same file, are skipped.
  std::vector<X509*> certificates;
  Bio in(text);
  while (X509* certificate = PEM_read_bio_X509(in.bio, nullptr, noPassphrase, nullptr))
    certificates.push_back(certificate);
  // The loop ends on a failed read, which leaves an error queued in OpenSSL; left there, it could
  // be mistaken for the result of a later call on this thread.
  ERR_clear_error();
  return certificates;
}

// Matches the end of the PEM header line, so it covers the plain, RSA, EC and encrypted forms
// alike. An encrypted key therefore gets as far as usePrivateKey, which gives the more exact
// reason.
bool holdsPrivateKey(const std::string& text) {
  return text.find("PRIVATE KEY-----") != std::string::npos;
}

base::Verdict addTrustedRoots(SSL_CTX* context, const std::string& text) {
  std::vector<X509*> certificates = readCertificates(text);
  if (certificates.empty()) return "no PEM certificate in it";
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (X509* certificate : certificates) {
    // The store takes its own reference, so ours is released either way.
    X509_STORE_add_cert(store, certificate);  // a duplicate is no problem
    X509_free(certificate);
  }
  return {};
}

// The first certificate must be the client's own; those after it are sent as its chain.
base::Verdict useCertificateChain(SSL_CTX* context, const std::string& text) {
  std::vector<X509*> certificates = readCertificates(text);
  if (certificates.empty()) return "no PEM certificate in it";
  bool ok = SSL_CTX_use_certificate(context, certificates.front()) == 1;
  X509_free(certificates.front());
  SSL_CTX_clear_chain_certs(context);
  // After one failure the rest are only freed. With three certificates, if number 1 is refused it
  // is freed and `ok` turns false, and number 2 is then freed without being tried.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    // add0 takes the reference on success.
    if (!ok || SSL_CTX_add0_chain_cert(context, certificates[i]) != 1) {
      X509_free(certificates[i]);
      ok = false;
    }
  }
  ERR_clear_error();
  if (!ok) return "its certificate cannot be used";
  return {};
}

// The certificate must already be in the context, since the key is checked against it.
base::Verdict usePrivateKey(SSL_CTX* context, const std::string& text) {
  Bio in(text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.bio, nullptr, noPassphrase, nullptr);
  ERR_clear_error();
  if (key == nullptr) {
    // Both encrypted PEM forms contain this word, one in its header line and the other in its
    // Proc-Type field.
    if (text.find("ENCRYPTED") != std::string::npos)
      return "its private key is encrypted; a key without a passphrase is needed";
    return "no PEM private key in it";
  }
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  const bool matches = used && SSL_CTX_check_private_key(context) == 1;
  ERR_clear_error();
  if (!matches) return "the key does not match the client certificate";
  return {};
}

}  // namespace

// Works through the CA file, the certificate and the key in that order and reports the first
// problem found. The context is handed out only when every step has passed.
LoadedTls loadTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3);
  context->set_verify_mode(ssl::verify_peer);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_default_passwd_cb(native, noPassphrase);
  const auto problem = [&](TlsFile file, const std::string& path, std::string reason) {
    return LoadedTls{nullptr, TlsFilesProblem{file, path, std::move(reason)}};
  };

  if (files.caFile.empty()) {
    boost::system::error_code ignored;
    // Without readable default paths every verification fails, which is the safe outcome.
    context->set_default_verify_paths(ignored);
  } else {
    // The default paths are not loaded in this branch, so the file's certificates replace the
    // system's roots instead of adding to them.
    const FileText ca = readFile(files.caFile);
    if (!ca.error.empty()) return problem(TlsFile::caFile, files.caFile, ca.error);
    if (auto added = addTrustedRoots(native, ca.text); !added)
      return problem(TlsFile::caFile, files.caFile, added.error());
  }

  if (files.certFile.empty()) {
    if (!files.keyFile.empty())
      return problem(TlsFile::keyFile, files.keyFile, "no client certificate file is given for it");
    return LoadedTls{std::move(context), std::nullopt};
  }
  const FileText cert = readFile(files.certFile);
  if (!cert.error.empty()) return problem(TlsFile::certFile, files.certFile, cert.error);
  if (auto used = useCertificateChain(native, cert.text); !used)
    return problem(TlsFile::certFile, files.certFile, used.error());
  // Without a key file the key must be in the certificate file, so problems with it are reported
  // against that file.
  if (files.keyFile.empty()) {
    if (!holdsPrivateKey(cert.text))
      return problem(TlsFile::certFile, files.certFile,
                     "no private key in it, and no key file is given");
    if (auto used = usePrivateKey(native, cert.text); !used)
      return problem(TlsFile::certFile, files.certFile, used.error());
    return LoadedTls{std::move(context), std::nullopt};
  }
  const FileText key = readFile(files.keyFile);
  if (!key.error.empty()) return problem(TlsFile::keyFile, files.keyFile, key.error);
  if (auto used = usePrivateKey(native, key.text); !used)
    return problem(TlsFile::keyFile, files.keyFile, used.error());
  return LoadedTls{std::move(context), std::nullopt};
}

// Compares exactly, with lower-case names. It includes wss, so a caller that treats WebSocket
// separately must test for that first.
bool isTlsScheme(const std::string& s) {
  return s == "ssl" || s == "tls" || s == "mqtts" || s == "tcps" || s == "mqtt+ssl" || s == "wss";
}

}  // namespace mqtt::detail
