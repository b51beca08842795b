// Self-update: one HTTPS GET or download at a time, with libcurl on a thread
// of its own.
// g++ 12 reports a false -Wmismatched-new-delete for coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "common/rendezvous.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/tls.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace asio = boost::asio;

namespace vx {
namespace {

using update_detail::env;

void curl_global() {
  static const bool done = [] {
    tls::init_without_exit_handler();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// One blocking HTTPS GET, run on a thread of its own.
struct Transfer {
  std::string url;
  long limit_ms = 0;
  std::uint64_t max_body = 0;
  files::File target;  // download target (its own handle), or none to keep the body in memory
  std::function<void(std::uint64_t, std::uint64_t)> progress;

  std::atomic<bool> cancelled{false};
  CURL* handle = nullptr;

  // Outcome, read by the awaiting coroutine once `done` is set.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::uint64_t bytes = 0;
  bool too_large = false;
  bool refused_status = false;  // download stopped because of a non-2xx status
  int write_errno = 0;
  char error[CURL_ERROR_SIZE] = {};
  Rendezvous<bool> done;

};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.cancelled.load()) return 0;
  if (t.target.is_open()) {
    if (t.bytes == 0) {
      curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
      if (t.status < 200 || t.status > 299) {
        t.refused_status = true;
        return 0;
      }
    }
    if (len > t.max_body - t.bytes) {
      t.too_large = true;
      return 0;
    }
    if (const int err = t.target.write_all(std::string_view(data, len))) {
      t.write_errno = err;
      return 0;
    }
    t.bytes += len;
    if (t.progress) {
      curl_off_t total = -1;
      curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      t.progress(t.bytes, total > 0 ? static_cast<std::uint64_t>(total) : 0);
    }
    return len;
  }
  if (len > t.max_body - t.bytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, len);
  t.bytes += len;
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

void perform(Transfer& t) {
  CURL* h = curl_easy_init();
  if (!h) {
    t.code = CURLE_FAILED_INIT;
    return;
  }
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.limit_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, tls::kTls13CipherSuites);
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls::kTls12CipherList);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls::kGroups);
  // Trust anchors named the way OpenSSL-based tools take them.
  if (auto ca = env("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca->c_str());
  }
  const std::string agent = std::string("velmorix/") + build::kClientVersion;
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  // Proxies come from the environment (https_proxy, HTTPS_PROXY, all_proxy,
  // ALL_PROXY, no_proxy, NO_PROXY): CURLOPT_PROXY stays unset.

  t.code = curl_easy_perform(h);
  if (t.code == CURLE_FILESIZE_EXCEEDED) t.too_large = true;
  if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  t.handle = nullptr;
  curl_easy_cleanup(h);
}

// Runs the transfer on its own thread and waits for it. When the awaiting
// coroutine goes away first, the transfer is told to stop and finishes on
// its own.
asio::awaitable<std::shared_ptr<Transfer>> run_transfer(std::shared_ptr<Transfer> t) {
  curl_global();
  struct CancelOnExit {
    Transfer* t;
    ~CancelOnExit() { t->cancelled.store(true); }
  } cancel_on_exit{t.get()};
  std::thread([t] {
    perform(*t);
    t->done.set(true);
  }).detach();
  co_await t->done.wait();
  co_return t;
}

Error transfer_error(const Transfer& t) {
  if (t.write_errno != 0) return Error(os::error_text(t.write_errno));
  std::string msg = curl_easy_strerror(t.code);
  if (t.error[0] != '\0') {
    msg += ": ";
    msg += t.error;
  }
  return Error(std::move(msg));
}

}  // namespace

namespace update_detail {

asio::awaitable<HttpResponse> https_get(std::string url, std::chrono::milliseconds limit, std::uint64_t max_body) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->limit_ms = static_cast<long>(limit.count());
  t->max_body = max_body;
  co_await run_transfer(t);
  if (t->too_large) co_return HttpResponse{t->status, {}, t->bytes, true};
  if (t->code != CURLE_OK) throw transfer_error(*t);
  co_return HttpResponse{t->status, std::move(t->body), t->bytes};
}

asio::awaitable<HttpResponse> https_download(std::string url, std::chrono::milliseconds limit, std::uint64_t max_body,
                                             const files::File& target,
                                             std::function<void(std::uint64_t, std::uint64_t)> progress) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->limit_ms = static_cast<long>(limit.count());
  t->max_body = max_body;
  // The transfer owns its own descriptor: it may outlive the caller's.
  t->target = target.duplicate();
  t->progress = std::move(progress);
  co_await run_transfer(t);
  if (t->refused_status) co_return HttpResponse{t->status, {}, 0};
  if (t->code != CURLE_OK) {
    if (t->too_large) throw Error(fmt::format("the download is larger than the limit of {} MiB", max_body >> 20));
    if (t->write_errno != 0) throw transfer_error(*t).context("failed to write new executable");
    // Once a successful response has begun, a failure is one of reading its body.
    const bool began = t->status >= 200 && t->status <= 299;
    throw transfer_error(*t).context(began ? "failed to read binary data" : "failed to download binary");
  }
  co_return HttpResponse{t->status, {}, t->bytes};
}

}  // namespace update_detail

}  // namespace vx
