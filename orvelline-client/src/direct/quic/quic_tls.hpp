#pragma once
// Certificates of the HTTP/3 server in GnuTLS's form, and the table that picks
// one by the name a visitor asks for.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vx::direct {

// A certificate chain with its key, in the TLS library's form.
class QuicIdentity {
 public:
  // Parses the chain (every CERTIFICATE block, leaf first) and the first
  // private-key block. Throws vx::Error: "failed to parse cert PEM for QUIC",
  // "no certificates found in PEM for QUIC", "failed to parse key PEM for
  // QUIC", "no private key found in PEM for QUIC", or "failed to build TLS
  // config for QUIC" when the key does not serve the certificate.
  static std::shared_ptr<QuicIdentity> from_pem(std::string_view cert_pem, std::string_view key_pem);
  ~QuicIdentity();
  QuicIdentity(const QuicIdentity&) = delete;
  QuicIdentity& operator=(const QuicIdentity&) = delete;
  void* credentials() const { return creds_; }

 private:
  QuicIdentity() = default;
  void* creds_ = nullptr;  // gnutls_certificate_credentials_t
};

// Certificates by host name, chosen by the name the visitor asks for; the
// fallback serves every other name. Shared with the handshakes.
class QuicCertTable {
 public:
  void set_fallback(std::shared_ptr<QuicIdentity> id);
  void put(const std::string& host, std::shared_ptr<QuicIdentity> id);  // host compared without letter case
  void remove(const std::string& host);
  std::shared_ptr<QuicIdentity> select(std::string_view server_name) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<QuicIdentity> fallback_;
  std::map<std::string, std::shared_ptr<QuicIdentity>> by_host_;
};

}  // namespace vx::direct
