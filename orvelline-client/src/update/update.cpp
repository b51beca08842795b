#include "orvelline-client/src/update/update.hpp"
#include "common/utf8.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "orvelline-client/src/app/console.hpp"
#include "common/rendezvous.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "platform/tls.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace vx {
namespace {

constexpr std::string_view kLogTarget = "velmorix::update";
constexpr std::string_view kVersionPath = "/api/v1/client/version";
constexpr std::string_view kReleasePath = "/velmorix-releases/cli/latest";

// Development and test settings: the port of the service's web address
// (default 443) and the release storage folder (default: the build setting).
constexpr const char* kWebPortEnv = "VELMORIX_WEB_API_PORT";
constexpr const char* kReleaseBaseEnv = "VELMORIX_RELEASE_BASE_URL";

constexpr auto kCheckLimit = 5s;
constexpr auto kBackgroundLimit = 3s;
constexpr auto kMetadataLimit = 10s;
constexpr auto kDownloadLimit = 120s;
constexpr std::uint64_t kMaxMetadataBytes = 1024 * 1024;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

// An abandoned transfer may still be inside the TLS library on its thread
// when the process exits; the library's exit handler must not tear its state
// down under it. This runs before main, ahead of anything else that
// initialises the library (the first initialisation decides).
[[maybe_unused]] const bool tls_without_exit_handler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void curl_global() {
  static const bool done = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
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
  int fd = -1;  // download target (owned), or -1 to keep the body in memory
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

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.cancelled.load()) return 0;
  if (t.fd >= 0) {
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
    std::size_t off = 0;
    while (off < len) {
      const ssize_t n = ::write(t.fd, data + off, len - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        t.write_errno = errno;
        return 0;
      }
      off += static_cast<std::size_t>(n);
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

std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// The download's progress, redrawn in place on a terminal.
class ProgressLine {
 public:
  void update(std::uint64_t bytes, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    total_ = total;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ == bytes || (drawn_ != kNone && now - last_ < 100ms && !(total != 0 && bytes == total))) return;
    last_ = now;
    draw();
  }
  // Shows the final count and ends the line.
  void finish() {
    std::lock_guard lock(mutex_);
    if (bytes_ == 0) return;
    if (drawn_ != bytes_) draw();
    term::write_stdout("\n");
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  void draw() {
    std::string line = "\r  " + human_bytes(bytes_);
    if (total_ != 0) line += fmt::format(" of {} ({}%)", human_bytes(total_), bytes_ * 100 / total_);
    line += "\x1b[K";
    term::write_stdout(line);
    drawn_ = bytes_;
  }

  std::mutex mutex_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t drawn_ = kNone;
  std::chrono::steady_clock::time_point last_{};
};

// The answer to a yes/no prompt: surrounding white space removed, lower case.
// Only ASCII letters lower-case to the letters of "y" and "yes", so ASCII
// lower-casing gives the same verdict as full Unicode lower-casing.
std::string normalise_answer(std::string_view text) {
  std::string out(utf8::trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A file beside the executable that receives the download; removed unless
// it was installed.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& exe) {
    std::string pattern = (exe.parent_path() / ("." + exe.filename().string() + ".download-XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw Error(os::error_text(errno));
    path_ = pattern;
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void close() {
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) throw Error(os::error_text(errno));
  }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string web_base_url(std::string_view server) {
  std::string_view host = server.substr(0, server.find(':'));
  constexpr std::string_view kPrefix = "gateway.";
  if (host.substr(0, kPrefix.size()) == kPrefix) host.remove_prefix(kPrefix.size());
  return "https://" + std::string(host);
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  std::size_t piece = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece == 3) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    v[piece++] = static_cast<std::uint32_t>(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (piece != 3) return std::nullopt;
  return v;
}

std::optional<VersionResponse> parse_version_response(std::string_view body) {
  using json = nlohmann::json;
  bool duplicate = false;
  bool seen_version = false;
  bool seen_url = false;
  const json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool* seen = key == "version" ? &seen_version : key == "download_url" ? &seen_url : nullptr;
      if (seen) {
        if (*seen) duplicate = true;
        *seen = true;
      }
    }
    return true;
  };
  const json j = json::parse(body.begin(), body.end(), track, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto version = j.find("version");
  const auto url = j.find("download_url");
  if (version == j.end() || url == j.end() || !version->is_string() || !url->is_string()) return std::nullopt;
  return VersionResponse{version->get<std::string>(), url->get<std::string>()};
}

namespace update_detail {

std::string version_endpoint(std::string_view server) {
  std::string url = web_base_url(server);
  if (auto port = env(kWebPortEnv)) {
    const auto n = std::strtoul(port->c_str(), nullptr, 10);
    if (n >= 1 && n <= 65535 && port->find_first_not_of("0123456789") == std::string::npos) url += ":" + *port;
  }
  url += kVersionPath;
  return url;
}

std::string release_asset_url() {
  std::string base = build::kReleaseBaseUrl;
  if (auto b = env(kReleaseBaseEnv); b && b->rfind("https://", 0) == 0) base = *b;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() < kReleasePath.size() || base.compare(base.size() - kReleasePath.size(), kReleasePath.size(), kReleasePath) != 0) {
    base += kReleasePath;
  }
  return base + "/" + build::kReleaseAsset;
}

std::string download_page_url() { return std::string("https://") + build::kServiceDomain + "/download"; }

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

bool looks_like_executable(std::string_view head) {
#ifdef _WIN32
  return head.size() >= 2 && head.substr(0, 2) == "MZ";
#else
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("\x7f" "ELF", 4);
#endif
}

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
                                             int target_fd, std::function<void(std::uint64_t, std::uint64_t)> progress) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->limit_ms = static_cast<long>(limit.count());
  t->max_body = max_body;
  // The transfer owns its own descriptor: it may outlive the caller's.
  t->fd = ::fcntl(target_fd, F_DUPFD_CLOEXEC, 0);
  if (t->fd < 0) throw Error(os::error_text(errno));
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

void swap_executable(const std::filesystem::path& exe, const std::filesystem::path& staged,
                     const std::filesystem::path& old) {
  const auto fail = [](const char* what, int err) { return Error(os::error_text(err)).context(what); };
  constexpr const char* kWriteFailed = "failed to write new executable";
  constexpr const char* kRenameFailed = "failed to rename current executable";

  // The new file gets the mode of the one it replaces and is on disk before
  // anything is renamed.
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) throw fail(kRenameFailed, errno);
  {
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(kWriteFailed, errno);
    int err = 0;
    if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) throw fail(kWriteFailed, err);
  }

  // Keep the previous program at `old`. A second name for it keeps the
  // executable's path in place throughout; where the file system has no
  // hard links, it is moved instead.
  ::unlink(old.c_str());
  bool moved = false;
  if (::link(exe.c_str(), old.c_str()) != 0) {
    if (::rename(exe.c_str(), old.c_str()) != 0) throw fail(kRenameFailed, errno);
    moved = true;
  }

  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    if (moved) {
      ::rename(old.c_str(), exe.c_str());
    } else {
      ::unlink(old.c_str());
    }
    throw fail(kWriteFailed, err);
  }

  // Make the new names durable too; a failure here changes nothing.
  const int dir = ::open(exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace update_detail

// ---------------------------------------------------------------------------

void cleanup_old_binary() {
  const auto exe = paths::current_executable();
  if (!exe) return;
  const auto old = paths::old_executable_path(*exe);
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0) return;
  if (::unlink(old.c_str()) == 0) {
    log::debug(kLogTarget, fmt::format("cleaned up old binary: {}", old.string()));
  } else {
    log::debug(kLogTarget, fmt::format("failed to clean up old binary: {}", os::error_text(errno)));
  }
}

asio::awaitable<std::optional<UpdateInfo>> check_for_update(std::string server) {
  const std::string url = update_detail::version_endpoint(server);
  log::debug(kLogTarget, fmt::format("checking for updates at {}", url));
  std::optional<update_detail::HttpResponse> response;
  try {
    response = co_await update_detail::https_get(url, kCheckLimit, kMaxMetadataBytes);
  } catch (...) {
  }
  if (!response) co_return std::nullopt;
  auto parsed = parse_version_response(response->body);
  if (!parsed) co_return std::nullopt;
  const auto current = parse_version(build::kClientVersion);
  const auto latest = parse_version(parsed->version);
  if (!current || !latest || !(*latest > *current)) co_return std::nullopt;
  co_return UpdateInfo{build::kClientVersion, std::move(parsed->version), std::move(parsed->download_url)};
}

asio::awaitable<std::optional<UpdateInfo>> background_update_check(std::string server) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kBackgroundLimit);
  auto outcome = co_await (check_for_update(std::move(server)) || limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

class UpdateCheck {
 public:
  Rendezvous<std::optional<UpdateInfo>> result;
};

namespace {
// Hands the background check's outcome to its handle, also when the task is
// dropped without finishing.
struct CheckDelivery {
  std::shared_ptr<UpdateCheck> check;
  explicit CheckDelivery(std::shared_ptr<UpdateCheck> c) : check(std::move(c)) {}
  CheckDelivery(CheckDelivery&& other) noexcept : check(std::move(other.check)) {}
  CheckDelivery(const CheckDelivery&) = delete;
  ~CheckDelivery() {
    if (check) check->result.set(std::nullopt);
  }
  void operator()(std::exception_ptr error, std::optional<UpdateInfo> info) {
    if (check) check->result.set(error ? std::nullopt : std::move(info));
  }
};
}  // namespace

UpdateCheckHandle start_background_update_check(asio::any_io_executor ex, std::string server) {
  auto check = std::make_shared<UpdateCheck>();
  asio::co_spawn(ex, background_update_check(std::move(server)), CheckDelivery(check));
  return check;
}

std::string update_notice_text(const UpdateInfo& info) {
  return "  " + console::paint("\u2B06 Update available:", console::Color::BrightCyan, console::kBold) + " v" +
         info.latest + " (current: v" + info.current + "). Run `velmorix update` to upgrade.\n\n";
}

asio::awaitable<void> show_update_notice(UpdateCheckHandle handle) {
  if (!handle) co_return;
  std::optional<UpdateInfo> info;
  try {
    info = co_await handle->result.wait();
  } catch (...) {
  }
  handle.reset();
  if (info) term::write_stderr(update_notice_text(*info));
}

asio::awaitable<std::string> download_and_install(std::string server) {
  using console::Color;
  const std::string url = update_detail::version_endpoint(server);
  const auto meta = co_await update_detail::https_get(url, kMetadataLimit, kMaxMetadataBytes);
  const auto response = parse_version_response(meta.body);
  if (!response) throw Error("failed to parse version response");
  const auto current = parse_version(build::kClientVersion);
  if (!current) throw Error("failed to parse current version");
  const auto latest = parse_version(response->version);
  if (!latest) throw Error("failed to parse latest version");
  if (!(*latest > *current)) throw Error(fmt::format("already up to date (v{})", build::kClientVersion));

  const std::string asset = update_detail::release_asset_url();
  term::write_stdout("Downloading v" + response->version + "...\n");

  // The download goes to a file beside the executable, so that the swap is
  // a rename within one folder.
  const auto exe = paths::current_executable();
  if (!exe) throw Error("failed to get current exe path");
  std::optional<StagedFile> staged;
  try {
    staged.emplace(*exe);
  } catch (const Error& e) {
    throw e.context("failed to write new executable");
  }

  std::shared_ptr<ProgressLine> progress;
  std::function<void(std::uint64_t, std::uint64_t)> report;
  if (term::stdout_is_terminal()) {
    progress = std::make_shared<ProgressLine>();
    report = [progress](std::uint64_t bytes, std::uint64_t total) { progress->update(bytes, total); };
  }
  std::optional<update_detail::HttpResponse> download;
  std::optional<Error> failure;
  try {
    download = co_await update_detail::https_download(asset, kDownloadLimit, update_detail::kMaxDownloadBytes,
                                                      staged->fd(), report);
  } catch (...) {
    failure = Error::from(std::current_exception());
  }
  if (progress) progress->finish();
  if (failure) throw *failure;
  if (download->status < 200 || download->status > 299) {
    throw Error("download failed with status " + update_detail::status_text(download->status));
  }
  if (download->body_bytes == 0) throw Error("the downloaded file is empty");
  char head[4] = {};
  const ssize_t n = ::pread(staged->fd(), head, sizeof head, 0);
  if (n < 0) throw Error(os::error_text(errno)).context("failed to read binary data");
  if (!update_detail::looks_like_executable(std::string_view(head, static_cast<std::size_t>(n)))) {
#ifdef _WIN32
    throw Error("the downloaded file is not a Windows executable");
#else
    throw Error("the downloaded file is not a Linux executable");
#endif
  }
  try {
    staged->close();
  } catch (const Error& e) {
    throw e.context("failed to write new executable");
  }
  update_detail::swap_executable(*exe, staged->path(), paths::old_executable_path(*exe));
  staged->release();
  co_return response->version;
}

asio::awaitable<void> run_update_command(std::string server, bool yes) {
  using console::Color;
  using console::paint;
  term::write_stdout("  " + paint("Current version:", Color::BrightWhite, console::kBold) + " v" +
                     build::kClientVersion + "\n");
  term::write_stdout("  " + paint("Checking for updates...", Color::None, console::kDimmed) + "\n");

  const auto info = co_await check_for_update(server);
  if (!info) {
    term::write_stdout("  " + paint("Up to date!", Color::Green, console::kBold) +
                       " You're running the latest version.\n");
    co_return;
  }
  term::write_stdout("  " + paint("New version:", Color::Green, console::kBold) + " v" + info->latest +
                     " available!\n");

  if (!yes) {
    term::write_stdout("  " + paint("Install update? [Y/n]", Color::BrightCyan) + " ");
    std::string line;
    int err = 0;
    if (term::read_line_checked(line, err) == term::ReadStatus::Failed) throw Error(os::error_text(err));
    const std::string answer = normalise_answer(line);
    if (!(answer.empty() || answer == "y" || answer == "yes")) {
      term::write_stdout("  " + paint("Update skipped.", Color::None, console::kDimmed) + "\n");
      co_return;
    }
  }

  std::optional<std::string> installed;
  std::optional<Error> failure;
  try {
    installed = co_await download_and_install(server);
  } catch (...) {
    failure = Error::from(std::current_exception());
  }
  if (installed) {
    term::write_stdout("\n  " + paint("Updated to", Color::Green, console::kBold) + " v" + *installed +
                       "! Please restart the application.\n");
  } else {
    log::debug(kLogTarget, "update failed", {log::field("error", failure->full())});
    term::write_stderr("\n  " + paint("Update failed:", Color::Red, console::kBold) + " " +
                       utf8::escape_controls(failure->message()) + "\n");
    term::write_stderr("  You can download manually at: " +
                       paint(update_detail::download_page_url(), Color::BrightCyan) + "\n");
  }
}

}  // namespace vx
