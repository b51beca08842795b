// The direct path's certificate cache, key pair and request: what each kind
// of cache file gives, which subdomains never reach the disk, the file
// bytes and modes written, and the request as OpenSSL (library and tool)
// reads it. Every test has HOME and the XDG folders in a scratch folder of
// its own.
#include "orvelline-client/src/direct/cert_cache.hpp"
#include "platform/error.hpp"
#include "platform/os.hpp"
#include "tests/cli/process.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace direct = vx::direct;
using direct::kCertRenewMarginSecs;
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;

// A key of another algorithm as an OpenSSL tool would write it (LF ends).
std::string pkcs8_pem(const char* algorithm, std::size_t bits = 0) {
  Pkey key(bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, bits)
                : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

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

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class CertCache : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask = ::umask(022);
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    dir = tmp.path() / "data" / "velmorix" / "certs";
  }
  void TearDown() override { ::umask(old_umask); }

  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file in the cache folder (made as the code makes it, so that its mode
  // is what any operation leaves).
  void put(const std::string& name, const std::string& bytes) {
    direct::cert_cache_dir();
    write(dir / name, bytes);
  }
  std::string read(const std::string& name) { return vxtest::read_file(dir / name); }

  // Every path under the scratch folder with its mode and, for files, bytes
  // (large ones as size and hash).
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      auto rel = fs::relative(e.path(), tmp.path()).string();
      auto mode = std::to_string(vxtest::file_mode(e.path()));
      if (e.is_directory()) {
        out[rel] = "dir " + mode;
        continue;
      }
      auto bytes = vxtest::read_file(e.path());
      if (bytes.size() > 256) bytes = std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
      out[rel] = mode + " " + bytes;
    }
    return out;
  }

  template <typename F>
  vx::Error error_of(F&& f) {
    try {
      f();
    } catch (const vx::Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return vx::Error("none");
  }

  // The openssl tool's exit code for `args`.
  int openssl(std::vector<std::string> args) {
    vxtest::RunOptions o;
    o.args = std::move(args);
    auto r = vxtest::run_process(VX_OPENSSL_TOOL, o);
    if (r.exit_code != 0) ADD_FAILURE() << "openssl " << o.args[0] << ": " << r.out << r.err;
    return r.exit_code;
  }

  vxtest::TempDir tmp;
  fs::path dir;
  mode_t old_umask = 0;
};

// ---------------------------------------------------------------------------
// The folder

TEST_F(CertCache, FolderAndParentsArePrivateAndAnExistingFolderIsTightened) {
  EXPECT_EQ(direct::cert_cache_dir(), dir);
  EXPECT_EQ(vxtest::file_mode(dir), 0700u);
  EXPECT_EQ(vxtest::file_mode(dir.parent_path()), 0700u);

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  direct::save_cert_pem("s", "chain");
  EXPECT_EQ(vxtest::file_mode(dir), 0700u);

  // Without XDG_DATA_HOME the folder is under the home's .local/share.
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(direct::cert_cache_dir(), tmp.path() / "home" / ".local" / "share" / "velmorix" / "certs");
}

TEST_F(CertCache, AFolderThatCannotBeMadeFailsEveryOperation) {
  write(tmp.path() / "data", "a file where the data folder should be");
  auto before = tree();
  const std::vector<std::function<void()>> ops = {
      [] { direct::cert_cache_dir(); },
      [] { direct::save_expires_at("s", 1); },
      [] { direct::load_cached_key("s"); },
      [] { direct::load_cached_cert("s"); },
      [] { direct::save_key_pem("s", "k"); },
      [] { direct::save_cert_pem("s", "c"); },
      [] { direct::generate_key_and_csr("s", "b"); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto e = error_of(ops[i]);
    EXPECT_EQ(e.message(), "failed to create cert cache directory") << "operation " << i;
    ASSERT_EQ(e.chain().size(), 2u) << "operation " << i;
    EXPECT_EQ(e.chain()[1], vx::os::error_text(ENOTDIR)) << "operation " << i;
  }
  EXPECT_FALSE(direct::is_cached_cert_valid("s", kMin));
  EXPECT_EQ(tree(), before);
}

// ---------------------------------------------------------------------------
// The expiry file

TEST_F(CertCache, ExpiresFileReadingCases) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nullopt: never valid
  };
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"  1700000000 \r\n", 1700000000},
      {"\t\n1700000000\r\n\r\n", 1700000000},
      {"\xC2\xA0\xE3\x80\x80" "1700000000\xE2\x80\xA8", 1700000000},  // Unicode white space
      {"+1700000000", 1700000000},
      {"-1700000000", -1700000000},
      {"0001700000000", 1700000000},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"", std::nullopt},
      {" \r\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1 000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},            // a full-width digit
      {std::string("17\0", 3), std::nullopt},    // NUL is not white space
      {"\xFF" "1700000000", std::nullopt},       // not UTF-8
      {" 1700000000\xC2", std::nullopt},         // cut-off UTF-8 after the number
  };
  for (const auto& c : cases) {
    put("s.expires", c.text);
    if (c.value) {
      // Valid exactly while now + margin < value.
      EXPECT_TRUE(direct::is_cached_cert_valid("s", *c.value - kCertRenewMarginSecs - 1)) << c.text;
      EXPECT_FALSE(direct::is_cached_cert_valid("s", *c.value - kCertRenewMarginSecs)) << c.text;
    } else {
      EXPECT_FALSE(direct::is_cached_cert_valid("s", kMin)) << c.text;
    }
    EXPECT_EQ(read("s.expires"), c.text) << "the file is left as it was";
  }
}

TEST_F(CertCache, ExpiryBoundaryAndTheSystemClock) {
  const std::int64_t now = 1'800'000'000;
  direct::save_expires_at("s", now + kCertRenewMarginSecs);
  EXPECT_FALSE(direct::is_cached_cert_valid("s", now));
  direct::save_expires_at("s", now + kCertRenewMarginSecs + 1);
  EXPECT_TRUE(direct::is_cached_cert_valid("s", now));
  // A present moment so late that now + margin leaves 64 bits.
  direct::save_expires_at("s", kMax);
  EXPECT_FALSE(direct::is_cached_cert_valid("s", kMax - 1));

  // The clock counts seconds: an hour either side of the margin decides.
  direct::save_expires_at("s", unix_now() + kCertRenewMarginSecs + 3600);
  EXPECT_TRUE(direct::is_cached_cert_valid("s"));
  direct::save_expires_at("s", unix_now() + kCertRenewMarginSecs - 3600);
  EXPECT_FALSE(direct::is_cached_cert_valid("s"));
}

TEST_F(CertCache, MissingHugeOrUnreadableExpiresIsNotValid) {
  EXPECT_FALSE(direct::is_cached_cert_valid("s", kMin));  // no file, no folder yet
  std::string huge(direct::kMaxCacheFileSize, ' ');
  huge += "1";
  put("s.expires", huge);
  EXPECT_FALSE(direct::is_cached_cert_valid("s", kMin));
  EXPECT_EQ(read("s.expires").size(), huge.size());
  fs::remove(dir / "s.expires");
  fs::create_directory(dir / "s.expires");
  EXPECT_FALSE(direct::is_cached_cert_valid("s", kMin));
}

TEST_F(CertCache, ExpiryIsWrittenAsBareDecimalText) {
  put("s.expires", "99999999999999999 and a long older text");
  const std::pair<std::int64_t, std::string> cases[] = {
      {-42, "-42"}, {0, "0"}, {1700000000, "1700000000"}, {kMin, "-9223372036854775808"}, {kMax, "9223372036854775807"}};
  for (const auto& [value, text] : cases) {
    direct::save_expires_at("s", value);
    EXPECT_EQ(read("s.expires"), text);
  }
  EXPECT_EQ(vxtest::file_mode(dir / "s.expires"), 0644u);
}

// ---------------------------------------------------------------------------
// Subdomains as file names

TEST_F(CertCache, UnusableSubdomainsNeverReachTheDisk) {
  const std::string names[] = {"..", ".", "", "a/b", "a\\b", "C:x", "../../x", std::string("a\0b", 3)};
  auto run_all = [&](const std::string& name) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(direct::is_cached_cert_valid(name, kMin));
    const std::vector<std::function<void()>> ops = {
        [&] { direct::save_expires_at(name, 1); },
        [&] { direct::load_cached_key(name); },
        [&] { direct::load_cached_cert(name); },
        [&] { direct::save_key_pem(name, "k"); },
        [&] { direct::save_cert_pem(name, "c"); },
        [&] { direct::generate_key_and_csr(name, "b"); },
    };
    for (const auto& op : ops) {
      auto e = error_of(op);
      EXPECT_EQ(e.message(), "subdomain is not usable as a cert cache file name");
    }
  };

  // Before the folder exists: it is not even created.
  auto before = tree();
  for (const auto& n : names) run_all(n);
  EXPECT_EQ(tree(), before);

  // With files that the names would reach if they were used as they are.
  put("a", "what a NUL-cut name would overwrite");
  put("x.pem", "chain of x");
  write(tmp.path() / "data" / "x.pem", "planted chain");
  write(tmp.path() / "data" / "x.expires", "9223372036854775807");
  write(tmp.path() / "data" / "x.key.pem", pkcs8_pem("ED25519"));
  before = tree();
  for (const auto& n : names) run_all(n);
  EXPECT_EQ(tree(), before);
}

TEST_F(CertCache, PlainSubdomainsWorkAsTheyAre) {
  for (const std::string name : {"A", "app-1", "xn--bcher-kva", "...x", "a b", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(name);
    direct::save_cert_pem(name, "chain " + name);
    direct::save_key_pem(name, "key " + name);
    direct::save_expires_at(name, kMax);
    EXPECT_EQ(read(name + ".pem"), "chain " + name);
    EXPECT_EQ(read(name + ".key.pem"), "key " + name);
    EXPECT_EQ(read(name + ".expires"), "9223372036854775807");
    EXPECT_EQ(direct::load_cached_cert(name), "chain " + name);
    EXPECT_EQ(direct::load_cached_key(name), "key " + name);
    EXPECT_TRUE(direct::is_cached_cert_valid(name, 0));
  }
  EXPECT_EQ(direct::load_cached_cert("a"), std::nullopt) << "names are kept as given, upper case too";
}

// ---------------------------------------------------------------------------
// Chain and key files

TEST_F(CertCache, SavedTextComesBackByteForByteAndReplacesTheOld) {
  EXPECT_EQ(direct::load_cached_cert("s"), std::nullopt);
  EXPECT_EQ(direct::load_cached_key("s"), std::nullopt);
  put("s.pem", std::string(5000, 'x'));
  const std::string chain = "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n\xE2\x9C\x93";
  direct::save_cert_pem("s", chain);
  direct::save_key_pem("s", "key\n");
  EXPECT_EQ(direct::load_cached_cert("s"), chain);
  EXPECT_EQ(direct::load_cached_key("s"), "key\n");

  // Only the three names: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.key.pem", "s.pem"}));
}

TEST_F(CertCache, KeyIsPrivateUnderTheUsualUmask) {
  direct::save_key_pem("s", "key");
  direct::save_cert_pem("s", "chain");
  EXPECT_EQ(vxtest::file_mode(dir / "s.key.pem"), 0600u);
  EXPECT_EQ(vxtest::file_mode(dir / "s.pem"), 0644u);
  EXPECT_EQ(vxtest::file_mode(dir), 0700u);

  // A key file made loose by hand is private again after the next save.
  ASSERT_EQ(::chmod((dir / "s.key.pem").c_str(), 0644), 0);
  direct::save_key_pem("s", "key 2");
  EXPECT_EQ(vxtest::file_mode(dir / "s.key.pem"), 0600u);
}

TEST_F(CertCache, BadFilesAreErrorsAndStayAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"not UTF-8", [&](const fs::path& p) { write(p, "-----BEGIN\xFF\xFE"); }, "stream did not contain valid UTF-8"},
      {"over 1 MiB", [&](const fs::path& p) { write(p, std::string(direct::kMaxCacheFileSize + 1, 'A')); }, ""},
      {"a folder", [&](const fs::path& p) { fs::create_directories(p); }, vx::os::error_text(EISDIR)},
  };
  const std::pair<std::string, std::optional<std::string> (*)(std::string_view)> loaders[] = {
      {"s.pem", direct::load_cached_cert}, {"s.key.pem", direct::load_cached_key}};
  for (const auto& c : cases) {
    for (const auto& [file, load] : loaders) {
      SCOPED_TRACE(std::string(c.what) + " " + file);
      fs::remove_all(dir);
      direct::cert_cache_dir();
      c.make(dir / file);
      auto before = tree();
      auto e = error_of([&] { load("s"); });
      EXPECT_EQ(e.chain().size(), 1u) << "the system's error without context: " << e.full();
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
      EXPECT_EQ(tree(), before);
    }
  }
  // A file of exactly the limit is read.
  put("s.pem", std::string(direct::kMaxCacheFileSize, 'A'));
  EXPECT_EQ(direct::load_cached_cert("s")->size(), direct::kMaxCacheFileSize);
}

TEST_F(CertCache, AFolderInPlaceOfAFileFailsItsWrite) {
  const std::pair<std::string, std::function<void()>> writers[] = {
      {"s.key.pem", [] { direct::save_key_pem("s", "key"); }},
      {"s.pem", [] { direct::save_cert_pem("s", "chain"); }},
      {"s.expires", [] { direct::save_expires_at("s", 5); }},
  };
  const std::map<std::string, std::string> messages = {
      {"s.key.pem", "failed to write key PEM"}, {"s.pem", "failed to write cert PEM"}, {"s.expires", "failed to write expires_at"}};
  direct::cert_cache_dir();
  for (const auto& [file, op] : writers) {
    SCOPED_TRACE(file);
    fs::create_directories(dir / file / "inner");
    put(file + "/inner/keep", "kept");
    auto before = tree();
    auto e = error_of(op);
    EXPECT_EQ(e.message(), messages.at(file));
    EXPECT_EQ(e.chain().size(), 2u) << e.full();
    EXPECT_EQ(tree(), before) << "nothing written, nothing left behind";
  }
}

// ---------------------------------------------------------------------------
// Key pair and request

TEST_F(CertCache, NewKeyIsP256InPkcs8PemWithCrLfLines) {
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
  char group[64] = {};
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len), 1);
  EXPECT_EQ(std::string(group, len), "prime256v1");
}

TEST_F(CertCache, RequestNamesTheHostOnceAndVerifies) {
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

  auto csr = tmp.path() / "s.csr";
  write(csr, std::string(made.csr_der.begin(), made.csr_der.end()));
  EXPECT_EQ(openssl({"req", "-inform", "DER", "-in", csr.string(), "-verify", "-noout"}), 0);

  // Text that a "DNS:" list would split stays one name.
  auto v2 = view(direct::generate_key_and_csr("x,y", "b,DNS:evil.example").csr_der);
  EXPECT_EQ(v2.dns_names, std::vector<std::string>{"x,y.b,DNS:evil.example"});
  EXPECT_EQ(v2.subject_values, std::vector<std::string>{"x,y.b,DNS:evil.example"});
  EXPECT_EQ(v2.other_names, 0);
}

TEST_F(CertCache, HostNameThatIsNotAsciiIsRefused) {
  for (const auto& [sub, base] : std::vector<std::pair<std::string, std::string>>{
           {"s", "b\xC3\xBC" "cher.example"}, {"b\xC3\xBC" "cher", "example"}, {"s", "\xFF"}}) {
    auto e = error_of([&] { direct::generate_key_and_csr(sub, base); });
    EXPECT_EQ(e.message(), "host name is not a valid IA5String (not plain ASCII)");
    EXPECT_EQ(e.chain().size(), 1u) << "no context: " << e.full();
  }
}

TEST_F(CertCache, CachedKeyIsReusedWhateverItsAlgorithm) {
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

TEST_F(CertCache, UnusableCachedKeyFailsAndStaysByteForByte) {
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

}  // namespace
