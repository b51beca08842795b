// The direct path's key pair and certificate request as OpenSSL (library
// and tool) reads them: the key's PEM form, the request's names and
// extensions, and which cached keys are reused or refused.
#include "tests/direct/cert_cache_fixture.hpp"
#include "tests/direct/test_pki.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace {

using namespace certtest;

class CertRequest : public CertCache {};

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;

Pkey public_key_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

Req parse_request(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, der.data() + der.size()) << "bytes after the request";
  return req;
}

// What a request says about itself, read back through OpenSSL.
struct RequestView {
  long version = -1;
  std::vector<std::pair<int, int>> subject;  // (NID, ASN.1 string type) per entry
  std::vector<std::string> subject_values;
  std::vector<int> extensions;               // NIDs
  std::vector<std::string> dns_names;
  int other_names = 0;                       // SAN entries that are not DNS names
  int attributes = 0;
  int signature_nid = 0;
  Pkey public_key;
};

RequestView view(const std::vector<std::uint8_t>& der) {
  RequestView v;
  Req req = parse_request(der);
  if (!req) {
    ADD_FAILURE() << "request does not parse";
    return v;
  }
  v.version = X509_REQ_get_version(req.get());
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    v.subject.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), ASN1_STRING_type(s));
    v.subject_values.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  v.attributes = X509_REQ_get_attr_count(req.get());
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    v.extensions.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(ext)));
    if (v.extensions.back() != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
      if (g->type != GEN_DNS) {
        ++v.other_names;
        continue;
      }
      v.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                               ASN1_STRING_length(g->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  v.signature_nid = X509_REQ_get_signature_nid(req.get());
  v.public_key.reset(X509_REQ_get_pubkey(req.get()));
  return v;
}

// The curve of an EC key ("" for other keys).
std::string group_of(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return "";
  return std::string(group, len);
}

// ---------------------------------------------------------------------------
// Key pair and request

TEST_F(CertRequest, NewKeyIsP256InPkcs8PemWithCrLfLines) {
  auto made = direct::generate_key_and_csr("s", "b");
  EXPECT_FALSE(fs::exists(dir / "s.key.pem")) << "the caller stores the key";

  std::string pem = made.key_pair.pem();
  const std::string head = "-----BEGIN PRIVATE KEY-----\r\n", tail = "-----END PRIVATE KEY-----\r\n";
  ASSERT_TRUE(pem.starts_with(head)) << pem;
  ASSERT_TRUE(pem.ends_with(tail)) << pem;
  std::string body = pem.substr(head.size(), pem.size() - head.size() - tail.size());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < body.size();) {
    auto end = body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_LE(lines[i].size(), 64u) << "line " << i;
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    }
  }
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), std::count(pem.begin(), pem.end(), '\r'));

  direct::save_key_pem("s", pem);
  EXPECT_EQ(openssl({"pkey", "-in", (dir / "s.key.pem").string(), "-noout"}), 0);
  Pkey key = public_key_of_pem(pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_EQ(group_of(key.get()), "prime256v1");
}

TEST_F(CertRequest, RequestNamesTheHostOnceAndVerifies) {
  auto made = direct::generate_key_and_csr("s", "b");
  auto v = view(made.csr_der);
  EXPECT_EQ(v.version, 0);
  EXPECT_EQ(v.subject, (std::vector<std::pair<int, int>>{{NID_commonName, V_ASN1_UTF8STRING}}));
  EXPECT_EQ(v.subject_values, std::vector<std::string>{"s.b"});
  EXPECT_EQ(v.attributes, 1) << "one extensionRequest";
  EXPECT_EQ(v.extensions, std::vector<int>{NID_subject_alt_name});
  EXPECT_EQ(v.dns_names, std::vector<std::string>{"s.b"});
  EXPECT_EQ(v.other_names, 0);
  EXPECT_EQ(v.signature_nid, NID_ecdsa_with_SHA256);
  ASSERT_TRUE(v.public_key);
  EXPECT_EQ(EVP_PKEY_eq(v.public_key.get(), made.key_pair.get()), 1);
  EXPECT_EQ(group_of(v.public_key.get()), "prime256v1");

  auto csr = tmp.path() / "s.csr";
  write(csr, std::string(made.csr_der.begin(), made.csr_der.end()));
  EXPECT_EQ(openssl({"req", "-inform", "DER", "-in", csr.string(), "-verify", "-noout"}), 0);

  // Text that a "DNS:" list would split stays one name.
  auto v2 = view(direct::generate_key_and_csr("x,y", "b,DNS:evil.example").csr_der);
  EXPECT_EQ(v2.dns_names, std::vector<std::string>{"x,y.b,DNS:evil.example"});
  EXPECT_EQ(v2.subject_values, std::vector<std::string>{"x,y.b,DNS:evil.example"});
  EXPECT_EQ(v2.other_names, 0);
}

TEST_F(CertRequest, HostNameThatIsNotAsciiIsRefused) {
  for (const auto& [sub, base] : std::vector<std::pair<std::string, std::string>>{
           {"s", "b\xC3\xBC" "cher.example"}, {"b\xC3\xBC" "cher", "example"}, {"s", "\xFF"}}) {
    auto e = error_of([&] { direct::generate_key_and_csr(sub, base); });
    EXPECT_EQ(e.message(), "host name is not a valid IA5String (not plain ASCII)");
    EXPECT_EQ(e.chain().size(), 1u) << "no context: " << e.full();
  }
}

TEST_F(CertRequest, CachedKeyIsReusedWhateverItsAlgorithm) {
  struct Case {
    const char* name;
    std::string pem;
    int signature_nid;
  };
  const Case cases[] = {
      {"our own P-256 key, CR LF", direct::generate_key_and_csr("t", "b").key_pair.pem(), NID_ecdsa_with_SHA256},
      {"RSA 2048", pkcs8_pem("RSA", 2048), NID_sha256WithRSAEncryption},
      {"Ed25519", pkcs8_pem("ED25519"), NID_ED25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("s.key.pem", c.pem);
    // Keyed by subdomain alone: two base domains share the key.
    for (const char* base : {"b", "other.example"}) {
      auto made = direct::generate_key_and_csr("s", base);
      auto v = view(made.csr_der);
      Pkey cached = public_key_of_pem(c.pem);
      ASSERT_TRUE(cached && v.public_key);
      EXPECT_EQ(EVP_PKEY_eq(v.public_key.get(), cached.get()), 1) << "the request carries the cached key";
      EXPECT_EQ(EVP_PKEY_eq(made.key_pair.get(), cached.get()), 1);
      EXPECT_EQ(v.signature_nid, c.signature_nid);
      EXPECT_EQ(v.dns_names, std::vector<std::string>{std::string("s.") + base});
      auto csr = tmp.path() / "s.csr";
      write(csr, std::string(made.csr_der.begin(), made.csr_der.end()));
      EXPECT_EQ(openssl({"req", "-inform", "DER", "-in", csr.string(), "-verify", "-noout"}), 0);
    }
    EXPECT_EQ(read("s.key.pem"), c.pem);
  }
}

TEST_F(CertRequest, UnusableCachedKeyFailsAndStaysByteForByte) {
  const std::string ec = direct::generate_key_and_csr("t", "b").key_pair.pem();
  struct Case {
    const char* what;
    std::string pem;
    std::string message;
  };
  const Case cases[] = {
      {"garbage", "not a key at all", "failed to parse cached key PEM"},
      {"empty", "", "failed to parse cached key PEM"},
      {"cut short", ec.substr(0, ec.size() / 2), "failed to parse cached key PEM"},
      {"wrong block", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n",
       "failed to parse cached key PEM"},
      {"bad Base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "failed to parse cached key PEM"},
      {"not UTF-8", "-----BEGIN PRIVATE KEY-----\n\xC0\xAF\n-----END PRIVATE KEY-----\n",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("s.key.pem", c.pem);
    auto before = tree();
    auto e = error_of([] { direct::generate_key_and_csr("s", "b"); });
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(tree(), before) << "no new key in its place";
  }
}


// ---------------------------------------------------------------------------
// Whether a cached chain belongs to the cached key

namespace pki = vx::direct::testing;

TEST(CachedPair, LeafAndKeyAreComparedWhateverTheAlgorithm) {
  auto p256 = pki::make_key("ec:P-256");
  auto k1 = pki::make_key("ec:secp256k1");  // read here, refused later by the server
  auto other = pki::make_key("ec:P-256");
  const std::string leaf = pki::self_signed_pem(p256.get(), "a.example.test");
  const std::string k1_leaf = pki::self_signed_pem(k1.get(), "a.example.test");
  const std::string other_leaf = pki::self_signed_pem(other.get(), "a.example.test");
  // An encrypted key is never asked a pass phrase for: no match.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p256.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
  const std::string encrypted = pki::bio_text(bio);
  struct {
    const char* name;
    std::string chain, key;
    bool match;
  } cases[] = {
      {"P-256 pair, PKCS #8", leaf, pki::pkcs8_pem(p256.get()), true},
      {"P-256 pair, SEC1", leaf, pki::traditional_pem(p256.get()), true},
      {"secp256k1 pair", k1_leaf, pki::pkcs8_pem(k1.get()), true},
      {"leaf of another key", other_leaf, pki::pkcs8_pem(p256.get()), false},
      {"only the second certificate matches", other_leaf + leaf, pki::pkcs8_pem(p256.get()), false},
      {"garbage chain", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n", pki::pkcs8_pem(p256.get()),
       false},
      {"garbage key", leaf, "not a key", false},
      {"empty", "", "", false},
      {"encrypted key", leaf, encrypted, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct::chain_matches_key(c.chain, c.key), c.match) << c.name;
  }
}

TEST(CachedPair, OnlyKeysTheRequestBuilderReadsAreReusable) {
  auto p256 = pki::make_key("ec:P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p256.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
  const std::string encrypted = pki::bio_text(bio);
  struct {
    const char* name;
    std::string key;
    bool reusable;
  } cases[] = {
      {"P-256, PKCS #8", pki::pkcs8_pem(p256.get()), true},
      {"secp256k1, PKCS #8", pki::pkcs8_pem(pki::make_key("ec:secp256k1").get()), true},
      {"P-256, SEC1", pki::traditional_pem(p256.get()), false},
      {"encrypted", encrypted, false},
      {"garbage", "\x01garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct::is_reusable_key(c.key), c.reusable) << c.name;
  }
}

}  // namespace
