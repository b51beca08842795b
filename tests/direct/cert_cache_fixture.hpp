#pragma once
// What the direct room's cache tests share: a scratch HOME and XDG folders
// (on Windows: APPDATA) per test, the cache folder's tree as data, keys made
// with OpenSSL, and the openssl tool run from outside (the Linux build's).
#include "tests/support/error_of.hpp"
#include "orvelline-client/src/direct/certs/cert_cache.hpp"
#include "common/error.hpp"
#include "tests/support/temp_dir.hpp"
#ifndef _WIN32
#include "tests/support/process.hpp"
#endif

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace certtest {

namespace fs = std::filesystem;
namespace direct = vx::direct;
using direct::kCertRenewMarginSecs;
using vx::test::error_of;
inline constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key of another algorithm as an OpenSSL tool would write it (LF ends).
inline std::string pkcs8_pem(const char* algorithm, std::size_t bits = 0) {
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

inline std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class CertCache : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The per-user folders live under APPDATA ("data" here, as the data
    // folder is on Linux).
    vxtest::set_env("APPDATA", (tmp.path() / "data").string());
    dir = tmp.path() / "data" / "velmorix" / "velmorix" / "data" / "certs";
#else
    old_umask = ::umask(022);
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    dir = tmp.path() / "data" / "velmorix" / "certs";
#endif
  }
#ifndef _WIN32
  void TearDown() override { ::umask(old_umask); }
#endif

  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file in the cache folder (made as the code makes it, so that its mode
  // is what any operation leaves).
  void put(const std::string& name, const std::string& bytes) {
    direct::cert_cache_dir();
    write(file(name), bytes);
  }
  std::string read(const std::string& name) { return vxtest::read_file(file(name)); }
  // A cache file's path: the name is UTF-8 (a plain std::string path would
  // be read in the ANSI code page on Windows).
  fs::path file(const std::string& name) const { return dir / fs::path(std::u8string(name.begin(), name.end())); }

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


  // The openssl tool's exit code for `args`. (A Windows program cannot start
  // the Linux tool: there the library's own checks stand alone.)
  int openssl(std::vector<std::string> args) {
#ifdef _WIN32
    return 0;
#else
    vxtest::RunOptions o;
    o.args = std::move(args);
    auto r = vxtest::run_process(VX_OPENSSL_TOOL, o);
    if (r.exit_code != 0) ADD_FAILURE() << "openssl " << o.args[0] << ": " << r.out << r.err;
    return r.exit_code;
#endif
  }

  vxtest::TempDir tmp;
  fs::path dir;
#ifndef _WIN32
  mode_t old_umask = 0;
#endif
};

}  // namespace certtest
