#pragma once
// The process-wide TLS defaults. OpenSSL 3 with its built-in "default"
// provider is the TLS library; the defaults are chosen once at start and
// every TLS client or server configuration that does not choose otherwise
// applies them (configure() for an SSL_CTX; the same lists for libcurl:
// CURLOPT_TLS13_CIPHERS = kTls13CipherSuites, CURLOPT_SSL_CIPHER_LIST =
// kTls12CipherList, CURLOPT_SSL_EC_CURVES = kGroups, CURLOPT_SSLVERSION at
// least TLS 1.2). In a Windows build without OpenSSL (VX_TLS_SYSTEM: no
// direct path) the system's own client (WinHTTP) does TLS with the system's
// settings; there, installing the defaults only records that it happened,
// and the OpenSSL steps below do not exist.
#ifndef VX_TLS_SYSTEM
#include <openssl/types.h>
#endif

#include <string>

namespace vx::tls {

// Cipher suites in order of preference.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups in order of preference (X25519, secp256r1, secp384r1).
inline constexpr const char* kGroups = "X25519:P-256:P-384";

// Installs the defaults: initialises the library, loads the "default"
// provider and checks that it takes the lists above. Returns false when the
// defaults were already installed (they are never replaced); throws vx::Error
// when the library refuses them.
bool install_default_provider();

bool default_provider_installed();

#ifndef VX_TLS_SYSTEM
// Initialises the library without its exit handler: a transfer abandoned on
// a thread of its own may still be inside the library when the process
// exits, and the handler must not tear its state down under it. Linking this
// file also makes it happen before main, ahead of anything else that
// initialises the library (the first initialisation decides). Idempotent.
void init_without_exit_handler();

// Applies the defaults to `ctx`: TLS 1.2 at least, the cipher suites and the
// groups above. Throws vx::Error when the library refuses them.
void configure(SSL_CTX* ctx);

// `what`, then ": " and the text of OpenSSL's oldest queued error when there is
// one; empties the calling thread's error queue.
std::string openssl_error(const char* what);
#endif

}  // namespace vx::tls
