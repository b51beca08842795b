#include "orvelline-client/src/direct/quic/quic_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <optional>

#include "common/ascii.hpp"
#include "common/error.hpp"

namespace vx::direct {
namespace {

// The PEM block that starts at `begin` (its END line included), or nullopt
// when it has no END line.
std::optional<std::string_view> pem_block(std::string_view text, std::size_t begin, std::string_view label) {
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto e = text.find(end, begin);
  if (e == std::string_view::npos) return std::nullopt;
  return text.substr(begin, e + end.size() - begin);
}

}  // namespace

std::shared_ptr<QuicIdentity> QuicIdentity::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  std::string certs;
  for (auto at = cert_pem.find(kCertBegin); at != std::string_view::npos; at = cert_pem.find(kCertBegin, at + 1)) {
    auto block = pem_block(cert_pem, at, "CERTIFICATE");
    if (!block) throw Error("failed to parse cert PEM for QUIC", {"unterminated CERTIFICATE block"});
    certs.append(*block).push_back('\n');
  }
  if (certs.empty()) throw Error("no certificates found in PEM for QUIC");
  gnutls_x509_crt_t* crts = nullptr;
  unsigned int ncrts = 0;
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(certs.data()), static_cast<unsigned>(certs.size())};
  if (int rv = gnutls_x509_crt_list_import2(&crts, &ncrts, &cd, GNUTLS_X509_FMT_PEM, 0); rv < 0)
    throw Error("failed to parse cert PEM for QUIC", {gnutls_strerror(rv)});
  struct CrtList {
    gnutls_x509_crt_t* p;
    unsigned n;
    ~CrtList() {
      for (unsigned i = 0; i < n; ++i) gnutls_x509_crt_deinit(p[i]);
      gnutls_free(p);
    }
  } crt_guard{crts, ncrts};

  // The first private-key block of the kinds we read.
  std::size_t first = std::string_view::npos;
  std::string_view label;
  for (std::string_view l : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
    const auto at = key_pem.find("-----BEGIN " + std::string(l) + "-----");
    if (at < first) first = at, label = l;
  }
  if (first == std::string_view::npos) throw Error("no private key found in PEM for QUIC");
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

  std::shared_ptr<QuicIdentity> id(new QuicIdentity());
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds); rv < 0)
    throw Error("failed to build TLS config for QUIC", {gnutls_strerror(rv)});
  id->creds_ = creds;
  if (int rv = gnutls_certificate_set_x509_key(creds, crts, ncrts, key); rv < 0)
    throw Error("failed to build TLS config for QUIC", {gnutls_strerror(rv)});
  return id;
}

QuicIdentity::~QuicIdentity() {
  if (creds_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
}

void QuicCertTable::set_fallback(std::shared_ptr<QuicIdentity> id) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(id);
}
void QuicCertTable::put(const std::string& host, std::shared_ptr<QuicIdentity> id) {
  std::lock_guard lock(mu_);
  by_host_[ascii::lower(host)] = std::move(id);
}
void QuicCertTable::remove(const std::string& host) {
  std::lock_guard lock(mu_);
  by_host_.erase(ascii::lower(host));
}
std::shared_ptr<QuicIdentity> QuicCertTable::select(std::string_view server_name) const {
  std::lock_guard lock(mu_);
  if (auto it = by_host_.find(ascii::lower(server_name)); it != by_host_.end()) return it->second;
  return fallback_;
}

}  // namespace vx::direct
