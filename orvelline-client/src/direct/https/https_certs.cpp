/*
 * Loads a certificate chain and a private key from PEM into a CertifiedKey, keeps such keys in
 * HttpsCertTable under their host names, and lets a TLS server pick one per handshake from the
 * client's server name. from_pem splits the PEM text into blocks, takes the first certificate as
 * the leaf and later ones as intermediates, picks the first private-key block, and checks that key
 * and leaf belong together. select_certificate_by_name installs a ClientHello callback that parses
 * the server_name extension with server_name_from_extension and looks the name up with try_find.
 * insert and remove_subdomain may change the table while handshakes run.
 */
#include "orvelline-client/src/direct/https/https_certs.hpp"

#include "common/error.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vx::direct {
namespace {

// The reason text of the library's most recent error, or `fallback`.
std::string reason_text(const char* fallback) {
  // Peeks at the newest queued error, then clears the whole queue so later calls start clean.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : fallback;
  ERR_clear_error();
  return text;
}

struct PemBlock {
  std::string label;
  std::vector<unsigned char> der;
};

// Every PEM block of `text` in order; text between blocks is skipped.
// Throws vx::Error(`malformed`) over the reader's reason.
std::vector<PemBlock> read_pem_blocks(std::string_view text, const char* malformed) {
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  // BIO_new_mem_buf takes an int length, so larger text is refused outright.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw Error(malformed, {"PEM text too large"});
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                               &BIO_free);
  if (!bio) throw Error(malformed, {"out of memory"});
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A missing BEGIN line is how the reader reports the end of the text; any other failure, such
    // as bad Base64, means malformed input.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block
        return blocks;
      }
      throw Error(malformed, {reason_text("malformed PEM text")});
    }
    // The library allocates name, header and data for each block; they are copied and freed at
    // once, and the header is not kept.
    PemBlock block{name, std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

Error signing_key_error(const std::string& reason) { return Error("failed to create signing key: " + reason); }

// The signing key of one private-key block: RSA, then ECDSA, then (PKCS #8
// only) Ed25519, as the handshake code can sign with.
EVP_PKEY* signing_key(const PemBlock& block) {
  const unsigned char* p = block.der.data();
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  ERR_clear_error();
  if (block.label == "RSA PRIVATE KEY") {
    // Traditional blocks name their algorithm in the label, so the type is passed in; any other
    // label is tried as PKCS #8, which carries its own algorithm.
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  constexpr const char* kUnsupported = "failed to parse private key as RSA, ECDSA, or EdDSA";
  if (!key) {
    ERR_clear_error();
    throw signing_key_error(kUnsupported);
  }
  bool usable = false;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: usable = true; break;
    // Ed25519 is accepted only from a "PRIVATE KEY" block.
    case EVP_PKEY_ED25519: usable = block.label == "PRIVATE KEY"; break;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t group_len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) == 1) {
        const std::string_view g(group, group_len);
        // Only the three NIST curves pass; a key on any other curve is freed and refused.
        usable = g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" || g == "secp521r1" ||
                 g == "P-521";
      }
      break;
    }
    default: break;
  }
  if (!usable) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    throw signing_key_error(kUnsupported);
  }
  // Ownership passes to the caller.
  return key;
}

bool is_key_label(const std::string& label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

int on_client_hello(SSL* ssl, int* alert, void* arg) {
  const auto* table = static_cast<const HttpsCertTable*>(arg);
  const unsigned char* ext = nullptr;
  std::size_t ext_len = 0;
  std::optional<std::string_view> name;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &ext_len) == 1) {
    name = server_name_from_extension({ext, ext_len});
  }
  // A ClientHello with no server name, or one that does not parse, gets the same unrecognized_name
  // alert as an unknown name.
  std::shared_ptr<const CertifiedKey> key = name ? table->try_find(*name) : nullptr;
  if (!key) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The connection takes its own references to chain and key, so the
  // table may drop or replace the entry at any time.
  if (SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->intermediates(), 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::shared_ptr<const CertifiedKey> CertifiedKey::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  // From here out owns every object attached to it, so a throw below frees them through the
  // destructor.
  std::shared_ptr<CertifiedKey> out(new CertifiedKey());
  out->rest_ = sk_X509_new_null();
  if (!out->rest_) throw Error("failed to parse cert PEM", {"out of memory"});

  // Blocks in the chain text that are not certificates, such as a key, are skipped.
  for (const PemBlock& block : read_pem_blocks(cert_pem, "failed to parse cert PEM")) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = block.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    // Bytes left over after the DER certificate inside a block also make it invalid.
    if (!cert || p != block.der.data() + block.der.size()) {
      X509_free(cert);
      throw Error("failed to parse cert PEM", {reason_text("invalid certificate")});
    }
    if (!out->leaf_) {
      out->leaf_ = cert;
    } else if (sk_X509_push(out->rest_, cert) == 0) {
      X509_free(cert);
      throw Error("failed to parse cert PEM", {"out of memory"});
    }
  }
  if (!out->leaf_) throw Error("no certificates found in PEM");

  std::optional<PemBlock> key_block;
  for (PemBlock& block : read_pem_blocks(key_pem, "failed to parse key PEM")) {
    // The first block with a key label wins; later keys are ignored.
    if (is_key_label(block.label)) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) throw Error("no private key found in PEM");
  out->key_ = signing_key(*key_block);

  // A key that does not belong to the leaf would be accepted here and fail
  // every visitor's handshake later.
  ERR_clear_error();
  if (X509_check_private_key(out->leaf_, out->key_) != 1) {
    throw signing_key_error(reason_text("the key does not belong to the certificate"));
  }
  return out;
}

CertifiedKey::~CertifiedKey() {
  EVP_PKEY_free(key_);
  X509_free(leaf_);
  // rest_ is null only when its allocation failed in from_pem.
  if (rest_) sk_X509_pop_free(rest_, X509_free);
}

std::size_t CertifiedKey::chain_length() const {
  // One for the leaf plus one per intermediate, so a leaf with two intermediates gives 3.
  return (leaf_ ? 1 : 0) + static_cast<std::size_t>(sk_X509_num(rest_));
}

void HttpsCertTable::insert(std::string fqdn, std::shared_ptr<const CertifiedKey> key) {
  std::unique_lock lock(mutex_);
  // A second insert for the same name replaces the first.
  entries_.insert_or_assign(std::move(fqdn), std::move(key));
}

std::size_t HttpsCertTable::remove_subdomain(std::string_view subdomain) {
  std::unique_lock lock(mutex_);
  // Compares only the first label: removing "abc" drops "abc.example.com" and "abc.other.net" but
  // not "x.abc.example.com", and a name without a dot is compared whole. Returns the number of
  // entries removed.
  return std::erase_if(entries_, [&](const auto& entry) {
    const std::string_view name = entry.first;
    return name.substr(0, name.find('.')) == subdomain;
  });
}

std::shared_ptr<const CertifiedKey> HttpsCertTable::try_find(std::string_view name) const {
  // Does not wait: while insert or remove_subdomain holds the lock, the lookup answers nullptr and
  // the handshake gets unrecognized_name.
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t HttpsCertTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::optional<std::string_view> server_name_from_extension(std::span<const unsigned char> ext) {
  // ServerNameList: u16 length, then entries of u8 type, u16 length, name.
  if (ext.size() < 2) return std::nullopt;
  // Example: 00 0E 00 00 0B followed by "example.com" is 16 bytes; the list length is 14 = 16 - 2,
  // type 0 is host_name, the name length is 11, and 5 + 11 fits. Only the first entry is read.
  const std::size_t list_len = (std::size_t{ext[0]} << 8) | ext[1];
  // A list of at least 3 bytes guarantees that ext[3] and ext[4] exist.
  if (list_len != ext.size() - 2 || list_len < 3) return std::nullopt;
  if (ext[2] != TLSEXT_NAMETYPE_host_name) return std::nullopt;
  const std::size_t name_len = (std::size_t{ext[3]} << 8) | ext[4];
  if (name_len == 0 || name_len > 255 || 5 + name_len > ext.size()) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(ext.data() + 5), name_len);
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The view points into ext, so it is valid only as long as the ClientHello bytes are.
  return name;
}

void select_certificate_by_name(SSL_CTX* ctx, const HttpsCertTable* table) {
  // The table pointer is stored, not copied, so the table must outlive every handshake on ctx; the
  // callback only reads through it.
  SSL_CTX_set_client_hello_cb(ctx, &on_client_hello, const_cast<HttpsCertTable*>(table));
}

}  // namespace vx::direct
