// The HTTPS client on libcurl (Linux).
#include "platform/http_client.hpp"

#include "platform/proxy.hpp"
#include "platform/tls.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace vx::http {
namespace {

// Runs its setup once per process: a function-local static is initialised by the first caller
// only, and concurrent first callers wait for it, so the TLS setup and curl_global_init are never
// repeated.
void curl_global() {
  static const bool done = [] {
    tls::init_without_exit_handler();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// State that both callbacks reach through their user pointer: the caller's request, the Outcome
// being filled and the handle for getinfo queries.
struct Transfer {
  const Get& get;
  Outcome& out;
  CURL* handle = nullptr;

  bool cancelled() const { return get.cancelled && get.cancelled->load(); }
};

// Any return other than `len` makes libcurl abort the transfer with a write error, so each refusal
// below returns 0 after recording why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& out = t.out;
  const std::size_t len = size * count;
  if (t.cancelled()) return 0;
  const bool to_file = t.get.target && t.get.target->is_open();
  // Only the first piece of a download checks the status, so a non-2xx answer stops before a
  // single byte reaches the target.
  if (to_file && out.bytes == 0) {
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &out.status);
    if (out.status < 200 || out.status > 299) {
      out.refused_status = true;
      return 0;
    }
  }
  // Cannot underflow: bytes only grows by pieces that passed this check, so bytes never exceeds
  // max_body. With max_body 100, bytes 90 and len 20, 20 > 10 gives too_large.
  if (len > t.get.max_body - out.bytes) {
    out.too_large = true;
    return 0;
  }
  if (!to_file) {
    out.body.append(data, len);
    out.bytes += len;
    return len;
  }
  if (const int err = t.get.target->write_all(std::string_view(data, len))) {
    out.write_error = err;
    return 0;
  }
  out.bytes += len;
  if (t.get.progress) {
    curl_off_t total = -1;
    // libcurl reports -1 when no length was announced, which is passed on as 0.
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t.get.progress(out.bytes, total > 0 ? static_cast<std::uint64_t>(total) : 0);
  }
  return len;
}

// A nonzero return aborts the transfer, so a cancel also takes effect while no body data is
// arriving; this callback runs only because NOPROGRESS is 0.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

}  // namespace

Outcome get(const Get& get) {
  curl_global();
  Outcome out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  Transfer t{get, out, h};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, get.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A limit of 0 means libcurl never times out.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(get.limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, tls::kTls13CipherSuites);
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls::kTls12CipherList);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls::kGroups);
  // Trust anchors named the way OpenSSL-based tools take them.
  const char* ca = std::getenv("SSL_CERT_FILE");
  if (ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, get.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // An announced length over max_body fails before the body with CURLE_FILESIZE_EXCEEDED, which is
  // mapped to too_large after the transfer.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(get.max_body));
  // The proxy the environment names, with its exceptions as written (the
  // same variables libcurl would read itself; "" means none).
  const proxy::Settings proxies = proxy::user_settings();
  curl_easy_setopt(h, CURLOPT_PROXY, proxies.proxy ? proxies.proxy->c_str() : "");
  if (!proxies.bypass.text.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.bypass.text.c_str());

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_FILESIZE_EXCEEDED) out.too_large = true;
  // on_body may already have read the status; otherwise it is fetched here, and stays 0 when no
  // response began.
  if (out.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.completed = code == CURLE_OK;
  if (!out.completed) {
    out.error = curl_easy_strerror(code);
    // The error buffer adds libcurl's detailed message to the generic text when libcurl filled it.
    if (error[0] != '\0') {
      out.error += ": ";
      out.error += error;
    }
  }
  curl_easy_cleanup(h);
  return out;
}

}  // namespace vx::http
