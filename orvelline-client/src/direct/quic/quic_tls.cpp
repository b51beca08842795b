/*
 * Turns PEM text into GnuTLS certificate credentials and keeps them per host name for the HTTP/3
 * server. from_pem gathers every CERTIFICATE block and the earliest private-key block, imports
 * both through GnuTLS, and binds them into credentials owned by one QuicIdentity. QuicCertTable
 * holds identities under lower-cased host names plus one fallback, all behind a mutex, and
 * select() picks one for the name a visitor asks for.
 */
#include "orvelline-client/src/direct/quic/quic_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <optional>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"

namespace vx::direct {
namespace {

// The PEM block that starts at `begin` (its END line included), or nullopt
// when it has no END line.
std::optional<std::string_view> pem_block(std::string_view text, std::size_t begin, std::string_view label) {
  // The END marker is searched from `begin` onward, so an earlier block's END line can never close
  // this one.
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto e = text.find(end, begin);
  if (e == std::string_view::npos) return std::nullopt;
  // The length runs from the BEGIN line through the END marker; any text after the marker is left
  // out.
  return text.substr(begin, e + end.size() - begin);
}

}  // namespace

std::shared_ptr<QuicIdentity> QuicIdentity::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  std::string certs;
  unsigned int blocks = 0;
  // Each search resumes one byte past the last BEGIN; two blocks give `certs` holding both, each
  // followed by a newline, and `blocks` == 2.
  for (auto at = cert_pem.find(kCertBegin); at != std::string_view::npos; at = cert_pem.find(kCertBegin, at + 1)) {
    auto block = pem_block(cert_pem, at, "CERTIFICATE");
    if (!block) throw Error("failed to parse cert PEM for QUIC", {"unterminated CERTIFICATE block"});
    certs.append(*block).push_back('\n');
    ++blocks;
  }
  // Text with no BEGIN CERTIFICATE line leaves `certs` empty and fails here, before GnuTLS is
  // called.
  if (certs.empty()) throw Error("no certificates found in PEM for QUIC");
  // Into an array of ours (one entry per block), so that nothing the library
  // allocated is left to gnutls_free: a static Windows link has no import of it.
  std::vector<gnutls_x509_crt_t> crt_array(blocks);
  unsigned int ncrts = blocks;
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(certs.data()), static_cast<unsigned>(certs.size())};
  // The FAIL_IF_EXCEED flag makes the import fail rather than stop short if it finds more
  // certificates than `blocks`; on success `ncrts` holds the count actually imported.
  if (int rv = gnutls_x509_crt_list_import(crt_array.data(), &ncrts, &cd, GNUTLS_X509_FMT_PEM,
                                           GNUTLS_X509_CRT_LIST_IMPORT_FAIL_IF_EXCEED);
      rv < 0)
    throw Error("failed to parse cert PEM for QUIC", {gnutls_strerror(rv)});
  gnutls_x509_crt_t* crts = crt_array.data();
  struct CrtList {
    gnutls_x509_crt_t* p;
    unsigned n;
    ~CrtList() {
      // Deinits only the `ncrts` certificates the import filled in, on every exit after a
      // successful import.
      for (unsigned i = 0; i < n; ++i) gnutls_x509_crt_deinit(p[i]);
    }
  } crt_guard{crts, ncrts};

  // The first private-key block of the kinds we read.
  std::size_t first = std::string_view::npos;
  std::string_view label;
  for (std::string_view l : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
    const auto at = key_pem.find("-----BEGIN " + std::string(l) + "-----");
    // Since npos is the largest value, a label that is absent never wins; among those found, the
    // block nearest the start of `key_pem` is chosen.
    if (at < first) first = at, label = l;
  }
  if (first == std::string_view::npos) throw Error("no private key found in PEM for QUIC");
  // Only the chosen block is handed to GnuTLS, so any text around it in `key_pem` is ignored.
  auto kblock = pem_block(key_pem, first, label);
  if (!kblock) throw Error("failed to parse key PEM for QUIC", {"unterminated key block"});
  std::string kb(*kblock);
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  struct KeyGuard {
    gnutls_x509_privkey_t k;
    ~KeyGuard() { gnutls_x509_privkey_deinit(k); }
  } key_guard{key};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(kb.data()), static_cast<unsigned>(kb.size())};
  if (int rv = gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0)
    throw Error("failed to parse key PEM for QUIC", {gnutls_strerror(rv)});

  // The identity exists before the credentials do, so a throw from set_x509_key destroys it and
  // its destructor frees `creds`.
  std::shared_ptr<QuicIdentity> id(new QuicIdentity());
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds); rv < 0)
    throw Error("failed to build TLS config for QUIC", {gnutls_strerror(rv)});
  // Stored before the next call that can throw, so that throw still leads to the credentials being
  // freed.
  id->creds_ = creds;
  if (int rv = gnutls_certificate_set_x509_key(creds, crts, ncrts, key); rv < 0)
    throw Error("failed to build TLS config for QUIC", {gnutls_strerror(rv)});
  return id;
}

QuicIdentity::~QuicIdentity() {
  // A null `creds_` means allocation failed or never happened; then there is nothing to free.
  if (creds_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
}

void QuicCertTable::set_fallback(std::shared_ptr<QuicIdentity> id) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(id);
}
void QuicCertTable::put(const std::string& host, std::shared_ptr<QuicIdentity> id) {
  std::lock_guard lock(mu_);
  // Keys are stored lower-cased, matching the lower-cased lookup in select(), so "App.Example" and
  // "app.example" are one entry.
  by_host_[ascii::lower(host)] = std::move(id);
}
void QuicCertTable::remove(const std::string& host) {
  std::lock_guard lock(mu_);
  by_host_.erase(ascii::lower(host));
}
std::shared_ptr<QuicIdentity> QuicCertTable::select(std::string_view server_name) const {
  std::lock_guard lock(mu_);
  if (auto it = by_host_.find(ascii::lower(server_name)); it != by_host_.end()) return it->second;
  // An unknown name gets the fallback, which is null until set_fallback has been called.
  return fallback_;
}

}  // namespace vx::direct
