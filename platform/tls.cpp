/*
 * Sets OpenSSL up once per process. The library is initialised without its exit handler during
 * static initialisation. install_default_provider then loads the "default" provider and checks on
 * a throwaway context that configure() is accepted before it marks the defaults installed.
 */
#include "platform/tls.hpp"

#include "common/error.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vx::tls {
namespace {

std::mutex g_mutex;
std::atomic<bool> g_installed{false};
OSSL_PROVIDER* g_provider = nullptr;

[[maybe_unused]] const bool g_without_exit_handler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    // ERR_error_string_n cuts the text to fit the buffer, terminator included.
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

void init_without_exit_handler() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) throw Error(openssl_error("TLS minimum version refused"));
  if (SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) != 1) throw Error(openssl_error("TLS 1.3 cipher suites refused"));
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherList) != 1) throw Error(openssl_error("TLS 1.2 cipher suites refused"));
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) throw Error(openssl_error("TLS key-exchange groups refused"));
}

bool install_default_provider() {
  std::lock_guard lock(g_mutex);
  // The mutex serialises installers, while the atomic lets default_provider_installed read without
  // it. g_installed is set only after the probe passes, so after a throw a later call tries again.
  if (g_installed.load()) return false;
  if (OPENSSL_init_ssl(0, nullptr) != 1) throw Error(openssl_error("TLS library initialisation failed"));
  g_provider = OSSL_PROVIDER_load(nullptr, "default");
  if (!g_provider) throw Error(openssl_error("TLS default provider could not be loaded"));
  // Prove once that the provider takes the lists.
  SSL_CTX* probe = SSL_CTX_new(TLS_method());
  if (!probe) throw Error(openssl_error("TLS context could not be made"));
  // The probe is freed on both paths before the error travels on.
  try {
    configure(probe);
  } catch (...) {
    SSL_CTX_free(probe);
    throw;
  }
  SSL_CTX_free(probe);
  g_installed.store(true);
  return true;
}

bool default_provider_installed() { return g_installed.load(); }

}  // namespace vx::tls
