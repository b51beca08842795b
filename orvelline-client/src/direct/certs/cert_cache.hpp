#pragma once
// The direct path's key pair, certificate request and certificate cache.
//
// The program makes its own key pair and certificate signing request for a
// tunnel's public host name (<subdomain>.<base domain>); the gateway signs it
// and hands back the chain. Key, chain and expiry are kept per subdomain in
// the cache folder, data_dir()/certs:
//
//   <subdomain>.key.pem  the private key's PEM text          (mode 0600)
//   <subdomain>.pem      the certificate chain's PEM text    (mode 0644)
//   <subdomain>.expires  the chain's expiry, decimal Unix seconds, no line end
//
// The folder and its missing parents are made 0700 each time it is located
// (on Windows: the user's alone, see platform/files.hpp; the key file too).
// Every write replaces its file atomically; nothing here deletes or repairs a
// file. A subdomain that is not one plain file-name component (empty, "." or
// "..", or holding "/", "\", ":" or NUL; on Windows also a device name such
// as "con" or "NUL.x", a name ending in a dot or a blank, or one holding a
// character Windows refuses in file names) is refused before anything on
// disk is touched.
//
// All functions are synchronous and block on the disk: callers on the I/O
// thread run them on the blocking pool. Failures throw vx::Error.
#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::direct {

// A cached certificate is used only while it expires more than this long
// after the present moment (30 days).
inline constexpr std::int64_t kCertRenewMarginSecs = 2'592'000;

// Largest cache file read (a larger one is a read failure).
inline constexpr std::size_t kMaxCacheFileSize = 1u << 20;

// A private key (and its public half), whatever its algorithm.
class KeyPair {
 public:
  // Takes ownership of `key` (must not be null).
  explicit KeyPair(EVP_PKEY* key) : key_(key) {}

  // The private key as one PKCS #8 "PRIVATE KEY" PEM block: 64-column Base64
  // lines, CR LF line ends.
  std::string pem() const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

struct KeyAndCsr {
  KeyPair key_pair;
  std::vector<std::uint8_t> csr_der;  // the DER-encoded PKCS #10 request
};

// The cache folder, existing. Errors: "failed to determine app data
// directory"; "failed to create cert cache directory" over the system's error.
std::filesystem::path cert_cache_dir();

// Whether <subdomain>.expires names a moment more than kCertRenewMarginSecs
// after `now` (Unix seconds). Never fails: an unusable subdomain, a missing,
// unreadable or malformed file all answer false. The text is read with white
// space trimmed and must be an optional sign and digits fitting 64 bits.
bool is_cached_cert_valid(std::string_view subdomain, std::int64_t now);
// The same against the system clock.
bool is_cached_cert_valid(std::string_view subdomain);

// Writes <subdomain>.expires. Error: "failed to write expires_at".
void save_expires_at(std::string_view subdomain, std::int64_t expires_at);

// The cached key / chain text; nullopt when its file does not exist. A file
// that cannot be read, is too large or is not UTF-8 is an error.
std::optional<std::string> load_cached_key(std::string_view subdomain);
std::optional<std::string> load_cached_cert(std::string_view subdomain);

// Whether the first certificate of chain_pem belongs to the private key of
// key_pem (any algorithm the TLS library reads). Never fails: text that does
// not read as a certificate or a key answers false. Only the pair is
// compared; whether a server can use the key is not asked here.
bool chain_matches_key(std::string_view chain_pem, std::string_view key_pem);

// Whether key_pem is a key the request builder can reuse (a PKCS #8 private
// key). A key the gateway sends is cached only then: a cached key that does
// not read would make every later request for the subdomain fail.
bool is_reusable_key(std::string_view key_pem);

// Write <subdomain>.key.pem (0600) / <subdomain>.pem. Errors: "failed to write
// key PEM" / "failed to write cert PEM".
void save_key_pem(std::string_view subdomain, std::string_view pem);
void save_cert_pem(std::string_view subdomain, std::string_view pem);

// A key pair and a request for <subdomain>.<base_domain>. The subdomain's
// cached key is reused whatever its algorithm ("failed to parse cached key
// PEM" when it cannot be read as a PKCS #8 key; it is never replaced here);
// without one a fresh ECDSA P-256 key is made and not stored (the caller
// stores key_pair.pem()). The request is version 0, its subject one
// commonName (UTF8String) and its only extension a subjectAltName with the
// one DNS name, both the host name; it is signed with SHA-256 for RSA and
// P-256 keys. A host name that is not plain ASCII is refused.
KeyAndCsr generate_key_and_csr(std::string_view subdomain, std::string_view base_domain);

}  // namespace vx::direct
