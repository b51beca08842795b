#pragma once
// Keys and self-signed certificates made in the test process, in the PEM
// forms the direct HTTPS server reads.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vx::direct::testing {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// "rsa", "ec:<group>" (P-256, P-384, secp256k1...), "ed25519" or "ed448".
inline PKey make_key(std::string_view kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "rsa") {
    k = EVP_RSA_gen(2048);
  } else if (kind.starts_with("ec:")) {
    k = EVP_EC_gen(std::string(kind.substr(3)).c_str());
  } else if (kind == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (kind == "ed448") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
  }
  if (!k) throw std::runtime_error("key generation failed: " + std::string(kind));
  return PKey(k, &EVP_PKEY_free);
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return s;
}

// PKCS #8 "PRIVATE KEY".
inline std::string pkcs8_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// PKCS #1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY".
inline std::string traditional_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// A certificate for `key` with common name `cn`, signed by itself.
inline std::string self_signed_pem(EVP_PKEY* key, const std::string& cn) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  const int id = EVP_PKEY_get_base_id(key);
  X509_sign(x, key, (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return bio_text(bio);
}

}  // namespace vx::direct::testing
