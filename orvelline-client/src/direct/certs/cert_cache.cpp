/*
 * Keeps a per-subdomain private key, certificate chain and expiry as three files in the cert cache
 * folder, and builds the PKCS #10 request the gateway signs. generate_key_and_csr loads the cached
 * key through load_text and parse_key, or makes a fresh P-256 key, then passes it to build_csr;
 * the caller later stores the key with save_key_pem and the signed chain with save_cert_pem and
 * save_expires_at. Every load and save first checks the subdomain with require_usable, and every
 * path comes from cache_file under cert_cache_dir(), which makes the folder private again on each
 * call. OpenSSL objects are held in Owned pointers so that an early throw frees them.
 */
#include "orvelline-client/src/direct/certs/cert_cache.hpp"

#include "common/utf8.hpp"
#include "common/error.hpp"
#include "platform/file_names.hpp"
#include "platform/files.hpp"
#include "common/log.hpp"
#include "platform/paths.hpp"
#include "platform/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

namespace vx::direct {
namespace fs = std::filesystem;
namespace {

// Log target for every event written from this file.
constexpr const char* kTarget = "velmorix::p2p_cert";

// Modes of the cache files: the key is the user's alone; chain and expiry
// are public facts (the folder keeps others out anyway).
constexpr fs::perms kKeyMode = fs::perms::owner_read | fs::perms::owner_write;
// In octal, kKeyMode is 0600 and kPublicMode is 0644.
constexpr fs::perms kPublicMode = kKeyMode | fs::perms::group_read | fs::perms::others_read;

// Wraps an OpenSSL free function as a unique_ptr deleter, so each Owned object is released on
// every exit path, including a throw from a later step.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;
// Frees the stack and each GENERAL_NAME in it, so a name pushed onto the stack belongs from then
// on to the stack's owner.
void free_general_names(GENERAL_NAMES* g) { sk_GENERAL_NAME_pop_free(g, GENERAL_NAME_free); }
using GeneralNames = Owned<GENERAL_NAMES, free_general_names>;
// The SAN extension pushed into this stack stays with its own Ext holder, which frees it.
void free_extensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_free(s); }  // entries not owned
using Extensions = Owned<STACK_OF(X509_EXTENSION), free_extensions>;

// The subdomain names three files in one folder, so it must be one plain
// file-name component: it comes from the gateway, and a NUL would cut the
// name short at the system call. "\\" and ":" are refused on every system;
// the rest is this system's rule (on Windows also device names such as
// "con" and names ending in a dot or a blank). The rule holds for the
// three file names too: they only add a suffix from a dot on.
bool usable_subdomain(std::string_view s) {
  return files::is_plain_file_name(s) && s.find_first_of("\\:") == s.npos;
}

// Throws before any path is built, so an unusable name never reaches the file system.
void require_usable(std::string_view subdomain) {
  if (!usable_subdomain(subdomain)) throw Error("subdomain is not usable as a cert cache file name");
}

fs::path cache_file(std::string_view subdomain, std::string_view suffix) {
  // Building the name from char8_t makes fs::path read the bytes as UTF-8 on every system, not in
  // a narrow code page.
  std::u8string name(subdomain.begin(), subdomain.end());
  name.append(suffix.begin(), suffix.end());
  return cert_cache_dir() / fs::path(name);
}

// A cache file's text; nullopt when it does not exist.
std::optional<std::string> read_text(const fs::path& path) {
  // A file larger than kMaxCacheFileSize is a read failure, a missing file gives nullopt, and text
  // that is not UTF-8 throws.
  auto text = files::read_bounded(path, kMaxCacheFileSize);
  if (text && !utf8::valid(*text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode, const char* failure) {
  // Any failure of the atomic replace comes back as an Error with `failure` as its context.
  with_context(failure, [&] { files::write_atomic(path, text, mode); });
}

// An optional single sign, then one or more digits, within 64 bits.
std::optional<std::int64_t> parse_seconds(std::string_view s) {
  // from_chars accepts a leading '-' but not a '+', so a '+' is stripped here. A '-' right after
  // it is refused, because "+-5" would otherwise parse as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters or a value outside 64 bits make the whole text invalid, e.g. "12x" or a
  // 20-digit number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> load_text(std::string_view subdomain, std::string_view suffix) {
  require_usable(subdomain);
  auto path = cache_file(subdomain, suffix);
  std::error_code ec;
  // A status error leaves ec set and the type unknown, so a file whose status cannot be read also
  // answers nullopt instead of throwing; only the read itself can throw.
  if (!fs::exists(fs::status(path, ec)) || ec) return std::nullopt;
  return read_text(path);
}

void save_pem(std::string_view subdomain, std::string_view suffix, std::string_view pem, fs::perms mode,
              const char* failure, const char* saved) {
  require_usable(subdomain);
  auto path = cache_file(subdomain, suffix);
  write_file(path, pem, mode, failure);
  // The event is logged only after the write returned, so a failed write logs no "saved" event.
  log::debug(kTarget, saved, {log::field("path", path.string())});
}

Error builder_error(const char* context, const char* what) {
  return Error(context, {tls::openssl_error(what)});
}

KeyPair parse_key(const std::string& pem) {
  // The BIO reads the string in place; pem outlives it within this call.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads only an unencrypted "PRIVATE KEY" (PKCS #8) block; a traditional "EC PRIVATE KEY" or
  // "RSA PRIVATE KEY" block reads as null and throws below.
  Pkcs8 info(bio ? PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
  if (!key) throw builder_error("failed to parse cached key PEM", "no PKCS #8 private key");
  // The KeyPair takes ownership of the EVP_PKEY; info is freed by its Pkcs8 holder.
  return KeyPair(key);
}

KeyPair new_p256_key() {
  // Null on failure, which throws below.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw builder_error("failed to generate key pair", "P-256 key generation failed");
  return KeyPair(key);
}

// The digest a key signs its request with: none for EdDSA, the curve's own
// size for the larger NIST curves, SHA-256 otherwise (P-256, RSA).
const EVP_MD* signing_digest(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  // EdDSA keys hash the message themselves, so X509_REQ_sign must get a null digest for them.
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
  if (id == EVP_PKEY_EC) {
    char group[80] = {};
    std::size_t len = 0;
    // The group name may come in the SEC or the NIST spelling, so both are compared; an unreadable
    // name falls through to SHA-256.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      std::string_view g(group, len);
      if (g == "secp384r1" || g == "P-384") return EVP_sha384();
      if (g == "secp521r1" || g == "P-521") return EVP_sha512();
    }
  }
  return EVP_sha256();
}

// A PKCS #10 request for `domain`: version 0, subject CN=domain (UTF8String),
// one extensionRequest holding only subjectAltName DNS:domain, built from
// name objects so that no text in `domain` can add a name.
std::vector<std::uint8_t> build_csr(EVP_PKEY* key, std::string_view domain) {
  // Every failure below is one Error, "failed to serialize CSR", over the library's reason.
  auto fail = [](const char* what) { return builder_error("failed to serialize CSR", what); };
  auto bytes = reinterpret_cast<const unsigned char*>(domain.data());
  int len = static_cast<int>(domain.size());

  Req req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) throw fail("request allocation failed");

  Name subject(X509_NAME_new());
  // The CN is added as one value, not parsed from "CN=..." text, so commas or equals signs in
  // domain stay inside that one name.
  if (!subject || X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING, bytes, len, -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1)
    throw fail("subject name refused");
  if (X509_REQ_set_pubkey(req.get(), key) != 1) throw fail("public key refused");

  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) throw fail("subject alternative names allocation failed");
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Until the set0 call below, dns and ia5 are separate objects, so both are freed here on
  // failure; freeing a null one is allowed.
  if (!dns || !ia5 || ASN1_STRING_set(ia5, domain.data(), len) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    throw fail("DNS name refused");
  }
  // From here on ia5 belongs to dns.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  // After a successful push dns belongs to names; if the push fails, dns is still held here and is
  // freed.
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    throw fail("DNS name refused");
  }
  // Encodes the name list as a non-critical (0) subjectAltName extension.
  Ext san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  Extensions exts(sk_X509_EXTENSION_new_null());
  if (!san || !exts || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0 ||
      X509_REQ_add_extensions(req.get(), exts.get()) != 1)
    throw fail("subjectAltName extension refused");

  // Signing must come after every field is set; any change made to the request afterwards would
  // not be covered by the signature.
  if (X509_REQ_sign(req.get(), key, signing_digest(key)) <= 0) throw fail("signing the request failed");
  // The first call, with no output buffer, only measures; the second writes and advances out, and
  // any other count is a failure.
  int der_len = i2d_X509_REQ(req.get(), nullptr);
  if (der_len <= 0) throw fail("DER encoding failed");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
  unsigned char* out = der.data();
  if (i2d_X509_REQ(req.get(), &out) != der_len) throw fail("DER encoding failed");
  return der;
}

}  // namespace

void KeyPair::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// Writes unencrypted PKCS #8 into a memory BIO, then copies it with each LF turned into CR LF, so
// a 65-byte Base64 line ending in LF becomes 66 bytes. The reserve is only a capacity hint.
std::string KeyPair::pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw Error(tls::openssl_error("failed to encode key PEM"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem;
  pem.reserve(static_cast<std::size_t>(len) + static_cast<std::size_t>(len) / 32);
  for (char c : std::string_view(data, static_cast<std::size_t>(len))) {
    if (c == '\n') pem += '\r';
    pem += c;
  }
  return pem;
}

// Each call looks up the data directory and makes certs and its parents private again, so the
// returned folder exists.
fs::path cert_cache_dir() {
  auto data = paths::data_dir();
  if (!data) throw Error("failed to determine app data directory");
  fs::path dir = *data / "certs";
  with_context("failed to create cert cache directory", [&] { files::make_private_dir(dir); });
  return dir;
}

bool is_cached_cert_valid(std::string_view subdomain, std::int64_t now) {
  // An unusable subdomain answers false before any path is made, which keeps the never-fails rule.
  if (!usable_subdomain(subdomain)) return false;
  std::optional<std::string> text;
  // Read failures, files that are too large and non-UTF-8 text throw in read_text and become false
  // here.
  try {
    text = read_text(cache_file(subdomain, ".expires"));
  } catch (const std::exception&) {
    return false;
  }
  if (!text) return false;
  // White space is trimmed first, so " 42\n" reads as 42.
  auto expires_at = parse_seconds(utf8::trim(*text));
  if (!expires_at) return false;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The first test keeps now + margin from overflowing. With a margin of 2,592,000 and now =
  // 1,000,000, the expiry must exceed 3,592,000: exactly 3,592,000 answers false.
  return now <= kMax - kCertRenewMarginSecs && *expires_at > now + kCertRenewMarginSecs;
}

bool is_cached_cert_valid(std::string_view subdomain) { return is_cached_cert_valid(subdomain, unix_now()); }

void save_expires_at(std::string_view subdomain, std::int64_t expires_at) {
  require_usable(subdomain);
  // Written as plain decimal with no line end, e.g. "3592001", the form parse_seconds reads back.
  write_file(cache_file(subdomain, ".expires"), std::to_string(expires_at), kPublicMode, "failed to write expires_at");
}

// Both go through load_text, so a missing file gives nullopt and other read problems throw.
std::optional<std::string> load_cached_key(std::string_view subdomain) { return load_text(subdomain, ".key.pem"); }
std::optional<std::string> load_cached_cert(std::string_view subdomain) { return load_text(subdomain, ".pem"); }

// Only the key file gets the owner-only mode; the chain uses the public mode.
void save_key_pem(std::string_view subdomain, std::string_view pem) {
  save_pem(subdomain, ".key.pem", pem, kKeyMode, "failed to write key PEM", "key saved to cache");
}
void save_cert_pem(std::string_view subdomain, std::string_view pem) {
  save_pem(subdomain, ".pem", pem, kPublicMode, "failed to write cert PEM", "cert saved to cache");
}

// Runs the same parse that generate_key_and_csr applies to a cached key, so a key accepted here
// cannot fail there.
bool is_reusable_key(std::string_view key_pem) {
  try {
    (void)parse_key(std::string(key_pem));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool chain_matches_key(std::string_view chain_pem, std::string_view key_pem) {
  // BIO_new_mem_buf takes an int length, so longer text cannot be handed over and answers false.
  if (chain_pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      key_pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  Bio chain(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  Bio key_text(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!chain || !key_text) return false;
  // No pass phrase is ever asked for: an encrypted key is no match.
  pem_password_cb* no_phrase = [](char*, int, int, void*) { return 0; };
  // Only the chain's first certificate is read; the rest of the text is ignored.
  Owned<X509, X509_free> leaf(PEM_read_bio_X509(chain.get(), nullptr, no_phrase, nullptr));
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, no_phrase, nullptr));
  const bool match = leaf && key && X509_check_private_key(leaf.get(), key.get()) == 1;
  // Clears whatever the failed reads or the comparison queued, so no stale error turns up in the
  // reason of a later library call.
  ERR_clear_error();
  return match;
}

KeyAndCsr generate_key_and_csr(std::string_view subdomain, std::string_view base_domain) {
  std::optional<KeyPair> key;
  // A cached key that exists but cannot be parsed throws here; it is neither regenerated nor
  // overwritten.
  if (auto cached = load_cached_key(subdomain)) {
    key.emplace(parse_key(*cached));
    log::debug(kTarget, "reusing persisted key pair", {log::field("subdomain", subdomain)});
  } else {
    log::debug(kTarget, "generating new key pair", {log::field("subdomain", subdomain)});
    key.emplace(new_p256_key());
  }

  // For example, subdomain "abc" and base_domain "example.com" give "abc.example.com", which
  // serves as both the CN and the DNS name.
  std::string domain = std::string(subdomain) + "." + std::string(base_domain);
  log::info(kTarget, "generating key pair and CSR", {log::field("domain", domain)});
  // IA5String holds only 7-bit characters; a single byte above 0x7F refuses the whole name before
  // build_csr runs.
  for (unsigned char c : domain) {
    if (c > 0x7F) throw Error("host name is not a valid IA5String (not plain ASCII)");
  }

  auto der = build_csr(key->get(), domain);
  log::debug(kTarget, "CSR generated", {log::field("csr_len", der.size())});
  // A freshly made key is returned without being written to the cache.
  return KeyAndCsr{std::move(*key), std::move(der)};
}

}  // namespace vx::direct
