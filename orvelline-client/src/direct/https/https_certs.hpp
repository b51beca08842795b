#pragma once
// The certificates of the direct HTTPS server: one chain and key per public
// host name, chosen during the handshake by the exact server name (SNI) the
// visitor sends. The server's TLS context holds no certificate of its own,
// so a missing or unknown name fails the handshake instead of being shown
// another site's certificate.
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vx::direct {

// One certificate chain (the leaf first, then the rest in the order of the
// PEM text, which is the order they are sent in) and the private key that
// signs the handshakes. Shared between the table and handshakes under way.
class CertifiedKey {
 public:
  // Reads every CERTIFICATE block of cert_pem in order and the first private
  // key block of key_pem (PKCS #1 RSA, PKCS #8 or SEC1 EC; other blocks are
  // skipped). RSA, ECDSA (P-256, P-384, P-521) and Ed25519 keys are taken;
  // the key must belong to the leaf. Throws vx::Error: "failed to parse cert
  // PEM", "no certificates found in PEM", "failed to parse key PEM", "no
  // private key found in PEM", "failed to create signing key: <reason>".
  static std::shared_ptr<const CertifiedKey> from_pem(std::string_view cert_pem, std::string_view key_pem);

  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
  ~CertifiedKey();

  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * intermediates() const { return rest_; }  // may be empty, never null
  EVP_PKEY* key() const { return key_; }
  std::size_t chain_length() const;

 private:
  CertifiedKey() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509)* rest_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// Full host name -> certified key. Written by the server's owner, read by
// handshakes without waiting.
class HttpsCertTable {
 public:
  // Replaces any earlier entry of that name.
  void insert(std::string fqdn, std::shared_ptr<const CertifiedKey> key);
  // Removes every entry whose name, up to its first dot, equals subdomain;
  // returns how many.
  std::size_t remove_subdomain(std::string_view subdomain);
  // The entry of exactly this name; nullptr when there is none or when the
  // table is being written (a handshake never waits for the writer).
  std::shared_ptr<const CertifiedKey> try_find(std::string_view name) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CertifiedKey>> entries_;
};

// The host name of a client hello's server_name extension (its raw bytes):
// the first entry, which must be of type host_name, 1 to 255 bytes without a
// NUL. nullopt for anything else.
std::optional<std::string_view> server_name_from_extension(std::span<const unsigned char> ext);

// Installs on ctx the client-hello callback that serves, for each handshake,
// the table's certificate of the exact server name; without one the
// handshake fails with the alert unrecognized_name. `table` must outlive ctx
// and every connection made from it.
void select_certificate_by_name(SSL_CTX* ctx, const HttpsCertTable* table);

}  // namespace vx::direct
