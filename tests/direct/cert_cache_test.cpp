// The direct path's certificate cache: what each kind of cache file gives,
// which subdomains never reach the disk, and the file bytes and modes
// written.
#include "tests/direct/cert_cache_fixture.hpp"

#include "platform/os.hpp"

#include <algorithm>
#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace certtest;

// ---------------------------------------------------------------------------
// The folder

#ifndef _WIN32  // modes and the XDG folders are Linux's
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
#endif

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
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir / "s.expires"), 0644u);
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
#ifndef _WIN32  // Windows' file names ignore case (as host names do)
  EXPECT_EQ(direct::load_cached_cert("a"), std::nullopt) << "names are kept as given, upper case too";
#endif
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

#ifndef _WIN32  // modes and the umask are POSIX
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
#endif

TEST_F(CertCache, BadFilesAreErrorsAndStayAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"not UTF-8", [&](const fs::path& p) { write(p, "-----BEGIN\xFF\xFE"); }, "stream did not contain valid UTF-8"},
      {"over 1 MiB", [&](const fs::path& p) { write(p, std::string(direct::kMaxCacheFileSize + 1, 'A')); }, ""},
#ifdef _WIN32  // Windows opens no folder as a file
      {"a folder", [&](const fs::path& p) { fs::create_directories(p); }, vx::os::system_error_text(ERROR_ACCESS_DENIED)},
#else
      {"a folder", [&](const fs::path& p) { fs::create_directories(p); }, vx::os::error_text(EISDIR)},
#endif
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

}  // namespace
