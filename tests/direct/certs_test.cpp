// Loading the direct HTTPS server's certificates, the table the handshakes
// read, and the server name taken from a client hello.
#include "orvelline-client/src/direct/https/https_certs.hpp"

#include "common/error.hpp"
#include "tests/direct/test_pki.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace vx::direct {
namespace {

using testing::make_key;
using testing::pkcs8_pem;
using testing::self_signed_pem;
using testing::traditional_pem;

std::string common_name(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// The message of the error from_pem throws, or "" when it loads.
std::string load_error(std::string_view cert_pem, std::string_view key_pem) {
  try {
    CertifiedKey::from_pem(cert_pem, key_pem);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(LoadCert, TakesEveryKeyKindInEachBlockForm) {
  struct Case {
    const char* kind;
    bool traditional;  // PKCS #1 / SEC1 instead of PKCS #8
  };
  const Case cases[] = {{"rsa", true},      {"rsa", false},      {"ec:P-256", true}, {"ec:P-256", false},
                        {"ec:P-384", true}, {"ec:P-521", false}, {"ed25519", false}};
  for (const Case& c : cases) {
    auto key = make_key(c.kind);
    const std::string cert = self_signed_pem(key.get(), "app.example.test");
    const std::string key_pem = c.traditional ? traditional_pem(key.get()) : pkcs8_pem(key.get());
    EXPECT_EQ(load_error(cert, key_pem), "") << c.kind << (c.traditional ? " traditional" : " pkcs8");
  }
}

TEST(LoadCert, KeepsTheChainInOrderAndSkipsOtherBlocks) {
  auto leaf_key = make_key("ec:P-256");
  auto ca_key = make_key("ec:P-256");
  const std::string leaf = self_signed_pem(leaf_key.get(), "leaf");
  const std::string ca = self_signed_pem(ca_key.get(), "ca");
  // A key block inside the chain text and a certificate before the key block.
  auto loaded = CertifiedKey::from_pem(leaf + pkcs8_pem(ca_key.get()) + "junk line\n" + ca,
                                       ca + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE "
                                            "KEY-----\n" +
                                           pkcs8_pem(leaf_key.get()));
  ASSERT_EQ(loaded->chain_length(), 2u);
  EXPECT_EQ(common_name(loaded->leaf()), "leaf");
  EXPECT_EQ(common_name(sk_X509_value(loaded->intermediates(), 0)), "ca");
  EXPECT_EQ(EVP_PKEY_eq(loaded->key(), leaf_key.get()), 1);
}

TEST(LoadCert, FailuresNameTheirCause) {
  auto key = make_key("ec:P-256");
  auto other = make_key("ec:P-256");
  const std::string cert = self_signed_pem(key.get(), "app.example.test");
  const std::string key_pem = pkcs8_pem(key.get());
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string cut = cert.substr(0, cert.size() / 2);
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string bad_key = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  const std::string garbage_key_der = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto k1 = make_key("ec:secp256k1");
  auto ed448 = make_key("ed448");
  struct Case {
    const char* name;
    std::string cert_pem, key_pem, error;
  };
  const Case cases[] = {
      {"empty chain", "", key_pem, "no certificates found in PEM"},
      {"garbage chain", "garbage, not PEM\n", key_pem, "no certificates found in PEM"},
      {"chain of only a key block", key_pem, key_pem, "no certificates found in PEM"},
      {"chain with bad base64", bad_base64, key_pem, "failed to parse cert PEM"},
      {"chain cut in its block", cut, key_pem, "failed to parse cert PEM"},
      {"certificate block that is no certificate", bad_der, key_pem, "failed to parse cert PEM"},
      {"no key", cert, cert, "no private key found in PEM"},
      {"garbage key", cert, "garbage", "no private key found in PEM"},
      {"key with bad base64", cert, bad_key, "failed to parse key PEM"},
      {"key block that is no key", cert, garbage_key_der,
       "failed to create signing key: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"key of another leaf", cert, pkcs8_pem(other.get()), "failed to create signing key: key values mismatch"},
      {"curve the handshake cannot sign with", self_signed_pem(k1.get(), "k1"), traditional_pem(k1.get()),
       "failed to create signing key: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"Ed448", self_signed_pem(ed448.get(), "ed448"), pkcs8_pem(ed448.get()),
       "failed to create signing key: failed to parse private key as RSA, ECDSA, or EdDSA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(c.cert_pem, c.key_pem), c.error) << c.name;
  }
}

TEST(HttpsCertTable, ExactNamesReplaceAndRemoveBySubdomain) {
  auto key = make_key("ec:P-256");
  auto first = CertifiedKey::from_pem(self_signed_pem(key.get(), "first"), pkcs8_pem(key.get()));
  auto second = CertifiedKey::from_pem(self_signed_pem(key.get(), "second"), pkcs8_pem(key.get()));
  HttpsCertTable table;
  table.insert("app.example.test", first);
  table.insert("app.example.test", second);
  table.insert("app.other.test", first);
  table.insert("apple.example.test", first);
  table.insert("x.app.test", first);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.try_find("app.example.test"), second);
  EXPECT_EQ(table.try_find("App.example.test"), nullptr);
  EXPECT_EQ(table.try_find("app.example.test."), nullptr);
  EXPECT_EQ(table.try_find("other.example.test"), nullptr);

  EXPECT_EQ(table.remove_subdomain("app"), 2u);  // under both base domains
  EXPECT_EQ(table.try_find("app.example.test"), nullptr);
  EXPECT_NE(table.try_find("apple.example.test"), nullptr);
  EXPECT_NE(table.try_find("x.app.test"), nullptr);
  EXPECT_EQ(table.remove_subdomain("app"), 0u);
  // A handshake still holding the replaced entry keeps it alive.
  EXPECT_EQ(common_name(second->leaf()), "second");
}

std::vector<unsigned char> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(ServerName, FirstHostNameEntryOnly) {
  struct Case {
    const char* name;
    std::vector<unsigned char> ext;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"one name", bytes({0, 6, 0, 0, 3, 'a', '.', 'b'}), "a.b"},
      {"case kept", bytes({0, 6, 0, 0, 3, 'A', '.', 'b'}), "A.b"},
      {"empty", {}, std::nullopt},
      {"list length too long", bytes({0, 7, 0, 0, 3, 'a', '.', 'b'}), std::nullopt},
      {"list length too short", bytes({0, 5, 0, 0, 3, 'a', '.', 'b'}), std::nullopt},
      {"name length beyond the list", bytes({0, 6, 0, 0, 4, 'a', '.', 'b'}), std::nullopt},
      {"other name type", bytes({0, 6, 1, 0, 3, 'a', '.', 'b'}), std::nullopt},
      {"empty name", bytes({0, 3, 0, 0, 0}), std::nullopt},
      {"NUL inside", bytes({0, 6, 0, 0, 3, 'a', 0, 'b'}), std::nullopt},
      {"cut header", bytes({0, 2, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = server_name_from_extension(c.ext);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.host) << c.name;
  }
  std::vector<unsigned char> long_name = {0x01, 0x03, 0, 0x01, 0x00};  // 256-byte name
  long_name.resize(5 + 256, 'a');
  EXPECT_FALSE(server_name_from_extension(long_name));
}

}  // namespace
}  // namespace vx::direct
